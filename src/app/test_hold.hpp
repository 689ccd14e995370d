#pragma once
// The probe build's holds, which tests use to start a copy at a moment of their choosing.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace mirl {

// With the variable naming a file: says `line` to the tests, then waits (for at most a minute)
// until that file exists.
inline void hold_until_released(const char* variable, const std::string& line) {
  const char* release = std::getenv(variable);
  if (release == nullptr || *release == '\0') return;
  std::fprintf(stderr, "[mirl-test] %s\n", line.c_str());
  std::fflush(stderr);
  for (int tenth = 0; tenth < 600 && !std::filesystem::exists(release); ++tenth) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace mirl
