#pragma once
// Ownership of a child process: the process is killed when its handle is dropped or
// replaced, so no child outlives the state that started it.

#include <sys/types.h>

#include <utility>

namespace mirl::platform {

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      kill();
      pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill(); }

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // Kills the process and reaps it; safe to call more than once.
  void kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace mirl::platform
