#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace mirl::platform {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

struct SpawnJob {
  const ChildCommand* command;
  std::promise<std::expected<SpawnedChild, std::string>> result;
};

// What the child needs, made before the fork: after it, the child may only make system calls.
struct ExecPlan {
  std::string program;
  std::vector<std::string> arg_texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExecPlan plan_for(const ChildCommand& command) {
  ExecPlan plan;
  plan.program = command.program.string();
  plan.arg_texts.push_back(plan.program);
  plan.arg_texts.insert(plan.arg_texts.end(), command.args.begin(), command.args.end());
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view key = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [name, value] : command.env) replaced = replaced || name == key;
    if (!replaced) plan.env_texts.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) plan.env_texts.push_back(name + "=" + value);
  for (auto& text : plan.arg_texts) plan.argv.push_back(text.data());
  plan.argv.push_back(nullptr);
  for (auto& text : plan.env_texts) plan.envp.push_back(text.data());
  plan.envp.push_back(nullptr);
  return plan;
}

[[noreturn]] void fail_in_child(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

std::expected<SpawnedChild, std::string> fork_child(const ChildCommand& command) {
  ExecPlan plan = plan_for(command);
  std::string working_dir = command.working_dir.string();
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(system_text(errno));
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  std::array<int, 2> report{-1, -1};
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], report[0], report[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if ((command.out == ChildOutput::pipe && ::pipe2(out.data(), O_CLOEXEC) != 0) ||
      (command.err == ChildOutput::pipe && ::pipe2(err.data(), O_CLOEXEC) != 0) ||
      ::pipe2(report.data(), O_CLOEXEC) != 0) {
    int error = errno;
    close_all();
    return std::unexpected(system_text(error));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    close_all();
    return std::unexpected(system_text(error));
  }
  if (pid == 0) {
    // The signal follows the thread that forked: the spawner thread never ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, nullptr);
    int out_fd = out[1] >= 0 ? out[1] : null_fd.get();
    int err_fd = err[1] >= 0 ? err[1] : null_fd.get();
    if (::dup2(null_fd.get(), 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      fail_in_child(report[1], errno);
    }
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) fail_in_child(report[1], errno);
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    fail_in_child(report[1], errno);
  }
  for (int* end : {&out[1], &err[1], &report[1]}) {
    if (*end >= 0) ::close(std::exchange(*end, -1));
  }
  SpawnedChild child{ChildProcess(pid), UniqueFd(out[0]), UniqueFd(err[0])};
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof error) return std::unexpected(system_text(error));  // the handle reaps it
  return child;
}

class Spawner {
 public:
  Spawner() {
    std::thread([this] { run(); }).detach();
  }

  std::expected<SpawnedChild, std::string> spawn(const ChildCommand& command) {
    SpawnJob job{&command, {}};
    auto result = job.result.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      SpawnJob* job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      try {
        job->result.set_value(fork_child(*job->command));
      } catch (...) {
        job->result.set_exception(std::current_exception());
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<SpawnJob*> jobs_;
};

Spawner& spawner() {
  // Never destroyed: its thread must outlive every child, up to the process's end.
  static Spawner* instance = new Spawner;
  return *instance;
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

std::expected<SpawnedChild, std::string> spawn_child(const ChildCommand& command) {
  return spawner().spawn(command);
}

std::expected<ChildResult, std::string> run_child(const ChildCommand& command) {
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
