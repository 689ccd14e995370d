#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "platform/system.hpp"

namespace mirl::platform {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec, so only the child it is meant for gets the write end (as its stdout or stderr).
std::expected<Pipe, std::string> open_pipe(ChildOutput kind) {
  if (kind != ChildOutput::pipe) return Pipe{};
  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Becomes readable when the token stops; none when it never can.
struct StopWake {
  UniqueFd fd;
  std::optional<std::stop_callback<std::function<void()>>> callback;

  explicit StopWake(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return;
    callback.emplace(stop, [raw = fd.get()] {
      const std::uint64_t one = 1;
      (void)!::write(raw, &one, sizeof one);
    });
  }
};

bool readable(int fd, short revents) { return fd >= 0 && revents != 0; }

// Waits until the child has ended, without reaping it; false when the wake came first.
bool wait_for_end(const ChildProcess& child, int wake) {
  UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  if (ended) {
    std::array<pollfd, 2> watched{pollfd{ended.get(), POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;  // the wait below still tells
      }
      if (readable(wake, watched[1].revents)) return false;
      if (watched[0].revents != 0) break;
    }
  }
  return true;
}

}  // namespace

std::expected<SpawnedChild, std::string> spawn_child(const SpawnCommand& command) {
  auto out = open_pipe(command.out);
  if (!out) return std::unexpected(out.error());
  auto err = open_pipe(command.err);
  if (!err) return std::unexpected(err.error());
  auto process = start_child({.program = command.program,
                              .args = command.args,
                              .working_dir = command.working_dir,
                              .environment = environment_with(command.env),
                              .stdout_fd = out->write.get(),
                              .stderr_fd = err->write.get()});
  if (!process) return std::unexpected(process.error());
  // The write ends close here, with the pipes: the child's copies are then the only ones, so
  // the readers see the end of each stream when the child ends.
  return SpawnedChild{std::move(*process), std::move(out->read), std::move(err->read)};
}

std::expected<int, std::string> run_child(const SpawnCommand& command, const ChildBytes& on_out,
                                          const ChildBytes& on_err, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(std::string(CHILD_RUN_STOPPED_TEXT));
  auto spawned = spawn_child(command);
  if (!spawned) return std::unexpected(spawned.error());
  const StopWake wake(stop);
  auto stopped = [&spawned] {
    spawned->process.kill();  // with its group: nothing it started holds the pipes open
    return std::unexpected(std::string(CHILD_RUN_STOPPED_TEXT));
  };
  std::array<pollfd, 3> streams{pollfd{spawned->out.get(), POLLIN, 0},
                                pollfd{spawned->err.get(), POLLIN, 0},
                                pollfd{wake.fd.get(), POLLIN, 0}};
  std::array<const ChildBytes*, 2> sinks{&on_out, &on_err};
  char block[8192];
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    if (::poll(streams.data(), streams.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (readable(streams[2].fd, streams[2].revents)) return stopped();
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      ssize_t got = ::read(streams[i].fd, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        streams[i].fd = -1;  // a negative fd is skipped by poll
        continue;
      }
      if (*sinks[i]) (*sinks[i])(std::string_view(block, static_cast<std::size_t>(got)));
    }
  }
  if (!wait_for_end(spawned->process, wake.fd.get())) return stopped();
  siginfo_t info{};
  // Waited for without reaping: the handle reaps it, so its pid can't be reused meanwhile.
  while (::waitid(P_PID, static_cast<id_t>(spawned->process.pid()), &info, WEXITED | WNOWAIT) !=
         0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

std::optional<bool> child_has_ended(const ChildProcess& child) {
  if (!child) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::nullopt;
  }
  return info.si_pid != 0;
}

}  // namespace mirl::platform
