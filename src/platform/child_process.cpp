#include "platform/child_process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Standard paths, not Boost.Filesystem (which this program does not link).
#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/asio/io_context.hpp>
#include <boost/optional.hpp>
#include <boost/process/v2/posix/default_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

extern char** environ;

namespace mirl::platform {
namespace bp = boost::process::v2;

namespace {

// Runs jobs one at a time on a thread of its own that is never stopped: children started
// there keep their parent-death signal until the process itself ends.
class LauncherThread {
 public:
  LauncherThread() {
    std::thread([this] { run(); }).detach();
  }

  template <class T>
  T run_here(std::function<T()> job) {
    std::packaged_task<T()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

LauncherThread& launcher_thread() {
  // Never destroyed: its thread must outlive every child, up to the very end of the process.
  static auto* thread = new LauncherThread();
  return *thread;
}

// In the child between fork and exec: SIGKILL when the launcher thread ends, and at once
// when the program already ended before the signal was armed. The child leads a process
// group of its own, so that what it starts in turn can be ended with it.
struct KillWithParent {
  pid_t parent;
  const char* working_dir;
  bp::error_code on_exec_setup(bp::posix::default_launcher& launcher, const bp::filesystem::path&,
                               const char* const*) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return {errno, bp::system_category()};
    if (::getppid() != parent) ::_exit(1);
    if (::setpgid(0, 0) != 0) return {errno, bp::system_category()};
    // The child starts with the signals a fresh program expects, not the launcher thread's
    // mask or an inherited ignored SIGPIPE.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, nullptr);
    if (*working_dir != '\0' && ::chdir(working_dir) != 0) return {errno, bp::system_category()};
    // The launcher's own closing skips the gaps between the descriptors it keeps (Boost
    // 1.81), so a descriptor opened without close-on-exec could reach the child.
    // Walks the kept descriptors upwards without allocating (this runs after fork).
    long from = 0;
    for (;;) {
      long next = -1;
      for (int fd : launcher.fd_whitelist) {
        if (fd >= from && (next < 0 || fd < next)) next = fd;
      }
      if (next < 0) break;
      if (next > from) ::close_range(unsigned(from), unsigned(next - 1), 0);
      from = next + 1;
    }
    ::close_range(unsigned(from), ~0U, 0);
    return {};
  }
};

}  // namespace

namespace {

// Until the child is reaped its pid can't be taken by another process, nor its group's id
// by another group: both signals reach only what this program started.
void kill_child_and_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // A child that left its group is still ended.
  ::kill(pid, SIGKILL);
}

}  // namespace

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  kill_child_and_group(pid_);
  // SIGKILL can't be caught, so the wait is short; it keeps no zombie behind.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<int> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  int seen;
  do {
    seen = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (seen < 0 && errno == EINTR);
  if (seen != 0 || info.si_pid != pid_) return std::nullopt;
  // Ended: what it started goes with it, while its group's id still can't be reused.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return std::nullopt;
  pid_ = -1;  // reaped: the pid may now belong to another process
  return status;
}

std::expected<ChildProcess, std::string> start_child(const ChildCommand& command) {
  return launcher_thread().run_here<std::expected<ChildProcess, std::string>>(
      [&command]() -> std::expected<ChildProcess, std::string> {
        int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) return std::unexpected(std::system_category().message(errno));
        const int out = command.stdout_fd >= 0 ? command.stdout_fd : null_fd;
        const int err = command.stderr_fd >= 0 ? command.stderr_fd : null_fd;
        const std::string working_dir = command.working_dir.string();
        std::vector<const char*> env;
        for (const auto& entry : command.environment) env.push_back(entry.c_str());
        env.push_back(nullptr);
        // A context of its own: the launcher tells it about the fork, which the run time's
        // context, busy on other threads, must not be told.
        boost::asio::io_context context;
        bp::posix::default_launcher launcher;
        launcher.env = env.data();
        bp::error_code ec;
        auto process = launcher(context.get_executor(), ec, command.program, command.args,
                                bp::process_stdio{null_fd, out, err},
                                KillWithParent{::getpid(), working_dir.c_str()});
        ::close(null_fd);
        if (ec) {
          // A child whose exec failed would run this program's exit handlers: end and reap it.
          ChildProcess failed(launcher.pid);
          return std::unexpected(ec.message());
        }
        return ChildProcess(process.detach().id());
      });
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : changes) replaced = replaced || name == key;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : changes) out.push_back(key + "=" + value);
  return out;
}

}  // namespace mirl::platform
