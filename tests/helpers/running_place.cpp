// Run as the program of an install: once the file it is given exists (at once without one),
// says where the running program belongs, as the program sees it at its start and at its
// update checks.
//   running_place [<file>]
// prints "replacing <the program now in its place, or none>" and "install <the program's
// folder, or why it can't update>".

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "desktop/update_place.hpp"

int main(int argc, char** argv) {
  for (int tick = 0; argc > 1 && tick < 3000 && !std::filesystem::exists(argv[1]); ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto replacing = mirl::program_replacing_this();
  const auto install = mirl::running_install();
  std::printf("replacing %s\ninstall %s\n", replacing ? replacing->c_str() : "none",
              install ? install->folder.c_str() : install.error().c_str());
  return 0;
}
