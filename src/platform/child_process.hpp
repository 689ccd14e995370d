#pragma once
// Child processes: ownership (the process and its process group are killed when its handle
// is dropped or replaced), and the one way to start them, which ties each child's life to
// the program's.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // Kills the process and its group (what it started) and reaps it; safe to call more than
  // once.
  void kill();
  // Without waiting: the wait status (as waitpid gives it) once the process has ended, which
  // also kills what is left of its group and releases it; none while it runs or when the
  // question fails.
  std::optional<int> try_wait();

 private:
  pid_t pid_ = -1;
};

// What to run. The environment is the whole environment of the child, "NAME=value" each.
struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;  // empty: this program's own
  std::vector<std::string> environment;
  // The child's standard output and error: a descriptor the caller keeps (the child gets a
  // copy), or -1 for the null device. Standard input is always the null device.
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the child, at the head of a process group of its own. It gets SIGKILL when the
// program ends, however it ends (a crash, a SIGKILL), so no child outlives it. That signal follows
// the thread that started the child, so every child is started from one thread that lasts as long
// as the program. The error is the system's text.
std::expected<ChildProcess, std::string> start_child(const ChildCommand& command);

// This process's environment with the named variables set to new values (added when absent).
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& changes);

}  // namespace mirl::platform
