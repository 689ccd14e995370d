// Run from a folder of its own beside a copy of mirl_keeper: once started (the keeper opened),
// it moves the file it is given into the keeper's place, then starts a child that prints the
// name of the process it runs under.
//   keeper_swap <file>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/child_process.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) return 2;
  // As the program does first thing at its start.
  mirl::platform::open_keeper();
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) fs::rename(argv[1], self.parent_path() / mirl::platform::KEEPER_NAME, ec);
  if (ec) {
    std::fprintf(stderr, "replacing the keeper: %s\n", ec.message().c_str());
    return 2;
  }
  auto child = mirl::platform::start_child({.program = "/bin/sh",
                                            .args = {"-c", "cat /proc/$PPID/comm; exit 0"},
                                            .working_dir = "/",
                                            .environment = mirl::platform::environment_with({}),
                                            .stdout_fd = 1,
                                            .stderr_fd = 2});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 2;
  }
  for (int tries = 0; tries < 1000; ++tries) {
    if (auto status = child->try_wait()) return WIFEXITED(*status) ? WEXITSTATUS(*status) : 3;
    ::usleep(10000);
  }
  return 4;
}
