#include "shell/qt/exit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace mirl::qt {
namespace {

constexpr std::array EXIT_SIGNALS{SIGTERM, SIGINT, SIGHUP};

// Shared with the signal handler, which may only touch these.
volatile sig_atomic_t signalled = 0;
volatile sig_atomic_t write_fd = -1;
// What the signals did before, put back at the end.
std::array<struct sigaction, EXIT_SIGNALS.size()> before{};

void on_exit_signal(int number) {
  if (signalled != 0) {
    // Delivered once this handler returns, with the default action: the process ends.
    ::signal(number, SIG_DFL);
    ::raise(number);
    return;
  }
  signalled = 1;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(write_fd, &byte, 1);
  errno = saved;
}

void handle_signals() {
  struct sigaction handling {};
  handling.sa_handler = on_exit_signal;
  sigemptyset(&handling.sa_mask);
  handling.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < EXIT_SIGNALS.size(); ++i) {
    ::sigaction(EXIT_SIGNALS[i], nullptr, &before[i]);
    // An ignored signal stays ignored (a start under nohup keeps running at logout).
    if (before[i].sa_handler != SIG_IGN) ::sigaction(EXIT_SIGNALS[i], &handling, nullptr);
  }
}

void restore_signals() {
  for (std::size_t i = 0; i < EXIT_SIGNALS.size(); ++i) {
    ::sigaction(EXIT_SIGNALS[i], &before[i], nullptr);
  }
}

}  // namespace

std::expected<std::unique_ptr<ExitSignals>, std::string> ExitSignals::install(
    std::function<void()> on_signal) {
  if (write_fd != -1) return std::unexpected(std::string("the exit signals are already handled"));
  std::array<int, 2> fds{};
  // Non-blocking: the handler must never wait; one byte is all it ever says.
  if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected("the exit signals can't be handled: " +
                           std::string(std::strerror(errno)));
  }
  std::unique_ptr<ExitSignals> installed(new ExitSignals(fds[0], std::move(on_signal)));
  signalled = 0;
  write_fd = fds[1];
  handle_signals();
  return installed;
}

ExitSignals::ExitSignals(int read_fd, std::function<void()> on_signal)
    : read_fd_(read_fd),
      on_signal_(std::move(on_signal)),
      notifier_(std::make_unique<QSocketNotifier>(read_fd, QSocketNotifier::Read)) {
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { drain(); });
}

ExitSignals::~ExitSignals() {
  restore_signals();
  notifier_.reset();
  const int fd = write_fd;
  write_fd = -1;
  ::close(fd);
  ::close(read_fd_);
}

void ExitSignals::drain() {
  std::array<char, 16> bytes{};
  while (::read(read_fd_, bytes.data(), bytes.size()) > 0) {
  }
  if (on_signal_) std::exchange(on_signal_, nullptr)();
}

}  // namespace mirl::qt
