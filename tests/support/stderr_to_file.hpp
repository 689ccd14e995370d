#pragma once
// Standard error sent to a file for one test, so the test can read it while it grows (what
// background tasks log arrives when it arrives).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace mirl::testing {

class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& file) : saved_(::dup(2)) {
    std::fflush(stderr);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_;
};

}  // namespace mirl::testing
