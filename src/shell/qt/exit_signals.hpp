#pragma once
// The end of the session (SIGHUP at logout), `kill` (SIGTERM) and Ctrl+C (SIGINT) end the
// program through its usual exit, so that the exit stops its children and the web profiles
// are closed properly, which writes their cookies to disk.

#include <expected>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace mirl::qt {

class ExitSignals {
 public:
  // on_signal runs on the main thread after the first of these signals. Any later one ends
  // the process at once, as if it had no handler, so that an exit that hangs can still be
  // ended. One at a time per process.
  static std::expected<std::unique_ptr<ExitSignals>, std::string> install(
      std::function<void()> on_signal);
  ~ExitSignals();  // puts the signals' earlier actions back
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  ExitSignals(int read_fd, std::function<void()> on_signal);
  void drain();

  int read_fd_;
  std::function<void()> on_signal_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace mirl::qt
