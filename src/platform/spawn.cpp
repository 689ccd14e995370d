#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace mirl::platform {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec, so only the child it is meant for gets the write end (as its stdout or stderr).
std::expected<Pipe, std::string> open_pipe(ChildOutput kind) {
  if (kind != ChildOutput::pipe) return Pipe{};
  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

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

std::expected<ChildResult, std::string> run_child(const SpawnCommand& command) {
  auto spawned = spawn_child(command);
  if (!spawned) return std::unexpected(spawned.error());
  ChildResult result;
  std::array<pollfd, 2> streams{pollfd{spawned->out.get(), POLLIN, 0},
                                pollfd{spawned->err.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  char block[8192];
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    if (::poll(streams.data(), streams.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      ssize_t got = ::read(streams[i].fd, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        streams[i].fd = -1;  // a negative fd is skipped by poll
        continue;
      }
      sinks[i]->append(block, static_cast<std::size_t>(got));
    }
  }
  siginfo_t info{};
  // Waited for without reaping: the handle reaps it, so its pid can't be reused meanwhile.
  while (::waitid(P_PID, static_cast<id_t>(spawned->process.pid()), &info, WEXITED | WNOWAIT) !=
         0) {
    if (errno != EINTR) return std::unexpected(system_text(errno));
  }
  result.exit_code = info.si_code == CLD_EXITED ? info.si_status : -1;
  return result;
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
