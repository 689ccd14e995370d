#pragma once
// Child processes: ownership (the child and everything it started end when its handle is
// dropped or replaced), and the one way to start them, which ties each child's life to the
// program's.
//
// Each child runs under a keeper of its own: mirl_keeper, a small program beside this one,
// started with posix_spawn, so it shares nothing of this program's memory or name. It starts
// the child, adopts every orphan among the child's descendants (it is their subreaper, so none
// escapes by leaving the process group or outliving its parent), tells this program at once
// when the child has ended, and, when the child ends, when it is told to stop (SIGTERM) or
// when this program ends however it ends, kills all of them, reaps them and ends with the
// child's own exit status. The handle's pid is the keeper's.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirl::platform {

// A file descriptor closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid, UniqueFd end_notice = {})
      : pid_(pid), end_notice_(std::move(end_notice)) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), end_notice_(std::move(other.end_notice_)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      kill();
      pid_ = std::exchange(other.pid_, -1);
      end_notice_ = std::move(other.end_notice_);
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill(); }

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // Ends the child and what it started, without waiting: the keeper is told to stop and is
  // reaped off the caller's thread, so a descendant stuck in the kernel holds nobody up.
  // Safe to call more than once.
  void kill();
  // Without waiting: the wait status (as waitpid gives it) once the child has ended, with
  // everything it started, and the handle is released; none while it runs or when the
  // question fails.
  std::optional<int> try_wait();
  // Hands over the descriptor that becomes readable the moment the child ends, before its
  // descendants are killed: read_end_notice then gives the child's wait status. Empty when
  // there is none, or it was taken already.
  UniqueFd take_end_notice() { return std::move(end_notice_); }

 private:
  pid_t pid_ = -1;
  UniqueFd end_notice_;
};

// What a readable end-notice descriptor holds: the child's wait status, or none when the keeper
// ended without telling (killed from outside). Doesn't block on a descriptor that is readable.
std::optional<int> read_end_notice(int fd);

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

// Starts the child under its keeper. The keeper leads a process group of its own and the child
// a session of its own, so nothing the child's tree sends to its group, or any group it can
// join, reaches the keeper or this program. Only the keeper's own name is on its command line,
// so no kill aimed at the child by its command line reaches the keeper. The keeper ends the
// child's whole tree when this program ends, however it ends (a crash, a SIGKILL). That signal
// follows the thread that started the keeper, so every child is started from one thread that
// lasts as long as the program. The error is the system's text.
std::expected<ChildProcess, std::string> start_child(const ChildCommand& command);

// The keeper's file name, beside this program's executable.
inline constexpr std::string_view KEEPER_NAME = "mirl_keeper";
// Opens the keeper beside this program's file and keeps it open: every child is started
// through that descriptor, so a copy whose folder an update replaces meanwhile still runs its
// own build's keeper. The program calls it first thing at start; elsewhere the first start
// of a child opens it.
void open_keeper();
// Where the keeper was opened, or why it can't be started (the user's text, naming the file).
std::expected<std::filesystem::path, std::string> keeper_file();

// This process's environment with the named variables set to new values (added when absent).
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& changes);

}  // namespace mirl::platform
