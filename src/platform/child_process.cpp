#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/system.hpp"

extern char** environ;

namespace mirl::platform {

namespace {

// --- The keeper ---
//
// The keeper shares this program's memory (it is cloned with CLONE_VM, so it copies and pins
// nothing however large the program has grown) but runs on a stack of its own. It therefore
// calls nothing that takes a lock, allocates or sets errno: only the raw system calls below,
// which hand back -errno instead.

#if defined(__x86_64__)
[[gnu::always_inline]] inline long raw(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                                       long e = 0) {
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
[[gnu::always_inline]] inline long raw(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                                       long e = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
#error "the child keeper needs raw system calls for this processor"
#endif

constexpr std::size_t KEEPER_STACK = 128 * 1024;
constexpr long SIGSET_BYTES = 8;
constexpr std::uint64_t ALL_SIGNALS = ~std::uint64_t{0};

constexpr std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// What the keeper needs to start the child; valid until the keeper reports the start.
struct KeeperPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // "" for this program's own
  int stdio[3];
  int report_fd;
  pid_t parent;
};

#define MIRL_KEEPER_CODE [[gnu::no_sanitize("address", "undefined", "thread")]] [[gnu::noinline]]

MIRL_KEEPER_CODE void write_all(int fd, const void* data, long size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    long wrote = raw(SYS_write, fd, reinterpret_cast<long>(at), size);
    if (wrote == -EINTR) continue;
    if (wrote <= 0) return;
    at += wrote;
    size -= wrote;
  }
}

// In the child, between its fork from the keeper and exec: never returns.
MIRL_KEEPER_CODE [[noreturn]] void exec_child(const KeeperPlan& plan, int error_fd) {
  long failure = 0;
  raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  long moved[3];
  for (int i = 0; i < 3 && failure == 0; ++i) {
    moved[i] = raw(SYS_fcntl, plan.stdio[i], F_DUPFD, 3);
    if (moved[i] < 0) failure = moved[i];
  }
  for (int i = 0; i < 3 && failure == 0; ++i) {
    const long done = raw(SYS_dup3, moved[i], i, 0);
    if (done < 0) failure = done;
  }
  if (failure == 0 && plan.working_dir[0] != '\0')
    failure = raw(SYS_chdir, reinterpret_cast<long>(plan.working_dir));
  if (failure == 0) {
    if (error_fd > 3) raw(SYS_close_range, 3, error_fd - 1, 0);
    raw(SYS_close_range, error_fd + 1, ~0U, 0);
    const std::uint64_t none = 0;
    raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, SIGSET_BYTES);
    failure = raw(SYS_execve, reinterpret_cast<long>(plan.program),
                  reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
  }
  const int code = static_cast<int>(-failure);
  write_all(error_fd, &code, sizeof code);
  raw(SYS_exit_group, 127);
  __builtin_unreachable();
}

MIRL_KEEPER_CODE char* decimal(char* at, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *at++ = digits[--count];
  return at;
}

MIRL_KEEPER_CODE char* append(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

// SIGKILL to each of the keeper's children, read from the kernel's list of them. None are
// reaped here, so none of their pids can meanwhile pass to another process. False when the
// list can't be read.
MIRL_KEEPER_CODE bool kill_listed_children(long self) {
  char path[64];
  char* end = append(path, "/proc/");
  end = decimal(end, self);
  end = append(end, "/task/");
  end = decimal(end, self);
  end = append(end, "/children");
  *end = '\0';
  const long fd = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char block[512];
  long pid = 0;
  for (;;) {
    const long got = raw(SYS_read, fd, reinterpret_cast<long>(block), sizeof block);
    if (got == -EINTR) continue;
    if (got <= 0) break;
    for (long i = 0; i < got; ++i) {
      if (block[i] >= '0' && block[i] <= '9') {
        pid = pid * 10 + (block[i] - '0');
      } else if (pid > 0) {
        raw(SYS_kill, pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) raw(SYS_kill, pid, SIGKILL);
  raw(SYS_close, fd);
  return true;
}

// The same by a look at every process's parent, where the kernel keeps no list of children.
MIRL_KEEPER_CODE void kill_children_by_scan(long self) {
  const long dir = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc"),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = raw(SYS_getdents64, dir, reinterpret_cast<long>(entries), sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto length = *reinterpret_cast<const unsigned short*>(entries + at + 16);
      const char* name = entries + at + 19;
      at += length;
      long pid = 0;
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          pid = 0;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (pid <= 0) continue;
      char path[64];
      char* end = append(path, "/proc/");
      end = decimal(end, pid);
      end = append(end, "/stat");
      *end = '\0';
      const long fd = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char stat[512];
      const long read = raw(SYS_read, fd, reinterpret_cast<long>(stat), sizeof stat - 1);
      raw(SYS_close, fd);
      if (read <= 0) continue;
      // "pid (name) S ppid ...": the name may hold anything, so the last ")" ends it.
      long close = -1;
      for (long i = 0; i < read; ++i) {
        if (stat[i] == ')') close = i;
      }
      if (close < 0 || close + 4 >= read) continue;
      long parent = 0;
      for (long i = close + 4; i < read && stat[i] >= '0' && stat[i] <= '9'; ++i) {
        parent = parent * 10 + (stat[i] - '0');
      }
      if (parent == self) raw(SYS_kill, pid, SIGKILL);
    }
  }
  raw(SYS_close, dir);
}

// The keeper's life: start the child, reap every process that comes to it while the child
// runs, then end and reap all that is left, and end as the child ended.
MIRL_KEEPER_CODE int keeper_main(void* argument) {
  raw(SYS_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&ALL_SIGNALS), 0, SIGSET_BYTES);
  // The program's handlers live in memory shared with it: none may run here.
  const long dfl[4] = {0, 0, 0, 0};  // SIG_DFL, no flags, no restorer, empty mask
  for (int sig = 1; sig <= 64; ++sig) {
    raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(dfl), 0, SIGSET_BYTES);
  }
  const KeeperPlan& plan = *static_cast<const KeeperPlan*>(argument);
  const int report_fd = plan.report_fd;
  long started = 0;
  raw(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM);
  if (raw(SYS_getppid) != plan.parent) started = -ESRCH;  // the program ended already
  if (started == 0) raw(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  if (started == 0) started = raw(SYS_setpgid, 0, 0);
  int error_pipe[2] = {-1, -1};
  if (started == 0) started = raw(SYS_pipe2, reinterpret_cast<long>(error_pipe), O_CLOEXEC);
  // A plain fork: the child gets memory of its own, and execs at once.
  if (started == 0) started = raw(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (started == 0 && error_pipe[1] >= 0) exec_child(plan, error_pipe[1]);
  const long child = started;
  if (child > 0) {
    raw(SYS_close, error_pipe[1]);
    int code = 0;
    long got;
    do {
      got = raw(SYS_read, error_pipe[0], reinterpret_cast<long>(&code), sizeof code);
    } while (got == -EINTR);
    if (got == sizeof code) started = -code;
  }
  // After this the plan may be gone.
  write_all(report_fd, &started, sizeof started);
  raw(SYS_close_range, 0, ~0U, 0);
  if (child <= 0) raw(SYS_exit_group, 127);

  int status = 0;
  bool ended = false;
  const std::uint64_t wake = bit(SIGCHLD) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGINT) | bit(SIGQUIT);
  while (!ended && started > 0) {
    alignas(8) char info[128];
    const long sig = raw(SYS_rt_sigtimedwait, reinterpret_cast<long>(&wake),
                         reinterpret_cast<long>(info), 0, SIGSET_BYTES);
    if (sig < 0) continue;
    if (sig != SIGCHLD) break;  // told to stop
    // Orphans that ended are reaped; the child is left a zombie until everything it started
    // has been killed, so none of them can see it gone and speak on its pipes as if it were it.
    for (;;) {
      siginfo_t ended_one;
      ended_one.si_pid = 0;
      if (raw(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&ended_one),
              WEXITED | WNOHANG | WNOWAIT | __WALL, 0) < 0 ||
          ended_one.si_pid <= 0)
        break;
      if (ended_one.si_pid == child) {
        ended = true;
        break;
      }
      int seen = 0;
      raw(SYS_wait4, ended_one.si_pid, reinterpret_cast<long>(&seen), WNOHANG | __WALL, 0);
    }
  }
  // Each SIGKILL makes orphans of the victim's children, which come here: again until none.
  const long self = raw(SYS_getpid);
  for (;;) {
    if (!kill_listed_children(self)) kill_children_by_scan(self);
    int seen = 0;
    const long got = raw(SYS_wait4, -1, reinterpret_cast<long>(&seen), __WALL, 0);
    if (got == -EINTR) continue;
    if (got < 0) break;
    if (got == child) status = seen;
  }
  if (started <= 0) raw(SYS_exit_group, 127);
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // Ended by the same signal, but without a core dump of the memory it shares.
    const long no_core[2] = {0, 0};
    raw(SYS_prlimit64, 0, RLIMIT_CORE, reinterpret_cast<long>(no_core), 0);
    raw(SYS_kill, self, sig);
    const std::uint64_t only = bit(sig);
    raw(SYS_rt_sigprocmask, SIG_UNBLOCK, reinterpret_cast<long>(&only), 0, SIGSET_BYTES);
    raw(SYS_exit_group, 128 + sig);
  }
  raw(SYS_exit_group, WIFEXITED(status) ? WEXITSTATUS(status) : 127);
  __builtin_unreachable();
}

// --- The program's side ---

// The stacks of keepers still running (or not yet reaped), freed when each is reaped.
class KeeperStacks {
 public:
  void keep(pid_t keeper, void* stack) {
    std::lock_guard lock(mutex_);
    stacks_[keeper] = stack;
  }
  void release(pid_t keeper) {
    void* stack = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto found = stacks_.find(keeper);
      if (found == stacks_.end()) return;
      stack = found->second;
      stacks_.erase(found);
    }
    ::munmap(stack, KEEPER_STACK);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<pid_t, void*> stacks_;
};

KeeperStacks& keeper_stacks() {
  static auto* stacks = new KeeperStacks();  // never destroyed: keepers may outlive main
  return *stacks;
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
      keeper_stacks().release(entry.pid);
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

// Runs jobs one at a time on a thread of its own that is never stopped: keepers started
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
  // Never destroyed: its thread must outlive every keeper, up to the very end of the process.
  static auto* thread = new LauncherThread();
  return *thread;
}

// On the launcher thread.
std::expected<ChildProcess, std::string> start_keeper(const ChildCommand& command) {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(os_error_text(errno));
  const std::string program = command.program.string();
  const std::string working_dir = command.working_dir.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(null_fd);
    return std::unexpected(os_error_text(code));
  }
  void* stack = ::mmap(nullptr, KEEPER_STACK, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int code = errno;
    for (int fd : {null_fd, report[0], report[1]}) ::close(fd);
    return std::unexpected(os_error_text(code));
  }
  ::mprotect(stack, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);  // a guard

  KeeperPlan plan{
      .program = program.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .working_dir = working_dir.c_str(),
      .stdio = {null_fd, command.stdout_fd >= 0 ? command.stdout_fd : null_fd,
                command.stderr_fd >= 0 ? command.stderr_fd : null_fd},
      .report_fd = report[1],
      .parent = ::getpid(),
  };
  // The keeper starts with every signal blocked, so none of this program's handlers can run
  // in it before it has put them aside.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t keeper =
      ::clone(keeper_main, static_cast<char*>(stack) + KEEPER_STACK, CLONE_VM | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (keeper < 0) {
    for (int fd : {null_fd, report[0]}) ::close(fd);
    ::munmap(stack, KEEPER_STACK);
    return std::unexpected(os_error_text(clone_error));
  }
  long started = 0;
  std::size_t got = 0;
  while (got < sizeof started) {
    const ssize_t part =
        ::read(report[0], reinterpret_cast<char*>(&started) + got, sizeof started - got);
    if (part < 0 && errno == EINTR) continue;
    if (part <= 0) break;
    got += static_cast<std::size_t>(part);
  }
  for (int fd : {null_fd, report[0]}) ::close(fd);
  if (got != sizeof started || started <= 0) {
    // The keeper ends at once on a failed start.
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::munmap(stack, KEEPER_STACK);
    return std::unexpected(
        os_error_text(got == sizeof started ? static_cast<int>(-started) : ECHILD));
  }
  keeper_stacks().keep(keeper, stack);
  return ChildProcess(keeper);
}

}  // namespace

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  // Until it is reaped the keeper's pid can't pass to another process, so the signal reaches
  // only what this program started, also when the keeper has ended already.
  ::kill(pid_, SIGTERM);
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
  keeper_stacks().release(pid_);
  pid_ = -1;  // reaped: the pid may now belong to another process
  return status;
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
