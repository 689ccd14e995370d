#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/system.hpp"

extern char** environ;

// Programs that don't lie beside a keeper (the tests, the benchmarks) link in the path of the
// build's own. The program never does: an installed copy would run whatever lies at a build
// folder's path on the user's machine.
extern "C" [[gnu::weak]] const char* mirl_built_keeper();

namespace mirl::platform {

namespace fs = std::filesystem;

namespace {

// The keeper's end of its report pipe, and the descriptor it reads the child's command from.
constexpr int KEEPER_REPORT_FD = 3;
constexpr int KEEPER_COMMAND_FD = 4;

struct KeeperFile {
  int fd = -1;  // opened once, close-on-exec; -1 when none was found
  fs::path path;
  int error = 0;
};

KeeperFile find_keeper() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(self.parent_path() / KEEPER_NAME);
  if (mirl_built_keeper != nullptr) candidates.emplace_back(mirl_built_keeper());
  KeeperFile file{.path = KEEPER_NAME, .error = ec ? ec.value() : ENOENT};
  bool tried = false;
  for (const auto& candidate : candidates) {
    int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && fd <= KEEPER_COMMAND_FD) {
      // Above the descriptors a start sets up for the keeper, which would replace it.
      const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, KEEPER_COMMAND_FD + 1);
      ::close(fd);
      fd = above;
    }
    if (fd >= 0) return {.fd = fd, .path = candidate};
    // The first place it was looked for is the one the texts name.
    if (!std::exchange(tried, true)) file = {.path = candidate, .error = errno};
  }
  return file;
}

const KeeperFile& keeper() {
  static const KeeperFile file = find_keeper();  // never closed: every start uses it
  return file;
}

// Why no keeper can be started: the user's text.
std::string keeper_missing_text(const KeeperFile& file) {
  if (file.error == ENOENT)
    return "the program's file " + file.path.string() + " is missing; reinstall Mirl";
  return "can't open " + file.path.string() + ": " + os_error_text(file.error);
}

// Reaps the children handed to it, each once it has ended, on a thread of its own.
class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  void add(pid_t pid) {
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back({pid, watch});
    }
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

 private:
  struct Waiting {
    pid_t pid;
    int watch;  // a pidfd, or -1 where none could be had
  };

  void run() {
    for (;;) {
      std::vector<pollfd> watched{{wake_, POLLIN, 0}};
      bool unwatched = false;
      {
        std::lock_guard lock(mutex_);
        for (const auto& entry : waiting_) {
          if (entry.watch >= 0) watched.push_back({entry.watch, POLLIN, 0});
          unwatched = unwatched || entry.watch < 0;
        }
      }
      // Without a pidfd (or a wake-up) it looks again now and then.
      const int limit = unwatched || wake_ < 0 ? 200 : -1;
      if (::poll(watched.data(), watched.size(), limit) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::uint64_t count = 0;
      if (wake_ >= 0) (void)!::read(wake_, &count, sizeof count);
      reap_ended();
    }
  }

  void reap_ended() {
    std::vector<Waiting> entries;
    {
      std::lock_guard lock(mutex_);
      entries.swap(waiting_);
    }
    std::vector<Waiting> still;
    for (const auto& entry : entries) {
      int status = 0;
      const pid_t got = ::waitpid(entry.pid, &status, WNOHANG);
      if (got == 0 || (got < 0 && errno == EINTR)) {
        still.push_back(entry);
        continue;
      }
      if (entry.watch >= 0) ::close(entry.watch);
    }
    std::lock_guard lock(mutex_);
    waiting_.insert(waiting_.end(), still.begin(), still.end());
  }

  int wake_;
  std::mutex mutex_;
  std::vector<Waiting> waiting_;
};

Reaper& reaper() {
  static auto* reaper = new Reaper();  // never destroyed: its thread runs to the end
  return *reaper;
}

// Runs jobs one at a time on a thread of its own that is never stopped: a keeper's
// parent-death signal follows the thread that started it, so keepers started here keep theirs
// until the process itself ends.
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
  // Never destroyed: its thread must outlive every keeper, up to the very end of the process.
  static auto* thread = new LauncherThread();
  return *thread;
}

// A copy above every descriptor the keeper is handed, so the keeper's dup2s can't overwrite one
// with another.
std::expected<UniqueFd, int> above_stdio(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, KEEPER_COMMAND_FD + 1);
  if (copy < 0) return std::unexpected(errno);
  return UniqueFd(copy);
}

// An int the keeper wrote; false at the pipe's end or on a failed read.
bool read_int(int fd, int& value) {
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t part = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (part < 0 && errno == EINTR) continue;
    if (part <= 0) return false;
    got += static_cast<std::size_t>(part);
  }
  return true;
}

// The keeper's start report. What the child runs first may stop the keeper before it reports
// (`kill -STOP $PPID`): it is woken while the report is awaited, so a start, and every start
// after it on the launcher thread, never waits on a stopped keeper.
bool read_start_report(int fd, pid_t keeper, int& value) {
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ::kill(keeper, SIGCONT);  // unreaped until the start is over: the pid is still the keeper's
      continue;
    }
    return read_int(fd, value);
  }
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child's command as the keeper reads it, in a file of its own at its start: its working
// folder, program and arguments, each ended by a NUL byte. A command line holding none of them
// keeps a kill aimed at the child by its command line off the keeper.
std::expected<UniqueFd, int> command_text_file(const ChildCommand& command) {
  std::string text = command.working_dir.string();
  text.push_back('\0');
  text += command.program.string();
  text.push_back('\0');
  for (const auto& arg : command.args) {
    text += arg;
    text.push_back('\0');
  }
  UniqueFd file(::memfd_create("mirl_keeper command", MFD_CLOEXEC));
  if (!file) return std::unexpected(errno);
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t wrote = ::write(file.get(), text.data() + at, text.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(errno);
    at += static_cast<std::size_t>(wrote);
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  return file;
}

// On the launcher thread.
std::expected<ChildProcess, std::string> start_keeper(const ChildCommand& command) {
  const KeeperFile& file = keeper();
  if (file.fd < 0) return std::unexpected(keeper_missing_text(file));
  const UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(os_error_text(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  auto command_file = command_text_file(command);
  if (!command_file) return std::unexpected(os_error_text(command_file.error()));

  const int sources[] = {null_fd.get(), command.stdout_fd >= 0 ? command.stdout_fd : null_fd.get(),
                         command.stderr_fd >= 0 ? command.stderr_fd : null_fd.get(),
                         report_write.get(), command_file->get()};
  std::vector<UniqueFd> copies;
  SpawnSetup setup;
  for (int target = 0; target < std::ssize(sources); ++target) {
    auto copy = above_stdio(sources[target]);
    if (!copy) return std::unexpected(os_error_text(copy.error()));
    ::posix_spawn_file_actions_adddup2(&setup.actions, copy->get(), target);
    copies.push_back(std::move(*copy));
  }
  // Every signal blocked until the keeper takes them its own way, none ignored as here, and a
  // process group of its own.
  sigset_t all;
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&setup.attributes, &all);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
  ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  ::posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::string self = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>(KEEPER_NAME.data()), const_cast<char*>(self.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& entry : command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // Through the descriptor opened at start: the file this program started with, whatever now
  // lies at its path.
  const std::string keeper_path = "/proc/self/fd/" + std::to_string(file.fd);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, keeper_path.c_str(), &setup.actions, &setup.attributes,
                                    argv, envp.data());
  copies.clear();
  report_write = UniqueFd();
  // Named by the path it was opened at: the descriptor's name says nothing to the user.
  if (spawned != 0)
    return std::unexpected("can't run " + file.path.string() + ": " + os_error_text(spawned));
  int started = 0;
  if (!read_start_report(report_read.get(), pid, started) || started != 0) {
    // The keeper ends at once on a failed start.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(started != 0 ? started : ECHILD));
  }
  return ChildProcess(pid, std::move(report_read));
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

void ChildProcess::kill() {
  end_notice_ = UniqueFd();
  if (pid_ <= 0) return;
  // Until it is reaped the keeper's pid can't pass to another process, so the signal reaches
  // only what this program started, also when the keeper has ended already.
  ::kill(pid_, SIGTERM);
  // A keeper stopped from below (`kill -STOP $PPID` in the child's script) takes the SIGTERM
  // only once it runs again.
  ::kill(pid_, SIGCONT);
  reaper().add(std::exchange(pid_, -1));
}

std::optional<int> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  int seen;
  do {
    seen = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (seen < 0 && errno == EINTR);
  if (seen != 0 || info.si_pid != pid_) return std::nullopt;
  // Ended, and the keeper has ended what the child started before it did: reaping is at once.
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return std::nullopt;
  pid_ = -1;  // reaped: the pid may now belong to another process
  end_notice_ = UniqueFd();
  return status;
}

std::optional<int> read_end_notice(int fd) {
  // A keeper writes the four bytes at once: a part of them only comes with its end.
  int status = 0;
  if (!read_int(fd, status)) return std::nullopt;
  return status;
}

void open_keeper() { (void)keeper(); }

std::expected<fs::path, std::string> keeper_file() {
  const KeeperFile& file = keeper();
  if (file.fd < 0) return std::unexpected(keeper_missing_text(file));
  return file.path;
}

std::expected<ChildProcess, std::string> start_child(const ChildCommand& command) {
  return launcher_thread().run_here<std::expected<ChildProcess, std::string>>(
      [&command] { return start_keeper(command); });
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
