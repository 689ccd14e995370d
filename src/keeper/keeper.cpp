// mirl_keeper: runs one child of the program and owns its whole process tree.
//
//   mirl_keeper <program's pid>
//
// Descriptor 4 holds the child's command, read to its end before anything starts: its working
// folder (or an empty text), its program and its arguments, each ended by a NUL byte. Not on
// the keeper's command line, so that a kill aimed at the child by its command line (`pkill -f
// <script>`) never matches the keeper, which must outlive the child to end the rest.
//
// The child gets the keeper's standard streams and environment, and nothing else; it leads a
// session of its own. Descriptor 3 is the report pipe to the program: first an int, 0 once the
// child runs or the errno of its failed start; then, the moment the child ends, its wait status
// (an int), before anything else happens. The keeper is the subreaper of the child's
// tree: when the child ends, when the keeper gets SIGTERM, and when the program ends however it
// ends (the parent-death signal), it kills every descendant, reaps them, and ends as the child
// ended.
//
// A program of its own, so that nothing that ends the program by its name or its memory ends
// the keeper with it, and so that starting one copies nothing of the program's memory. Plain
// single-threaded C on purpose: every signal stays blocked and is taken with sigwaitinfo.

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern char** environ;

namespace {

constexpr int REPORT_FD = 3;
constexpr int COMMAND_FD = 4;
// Beyond any command line the system would run.
constexpr std::size_t COMMAND_LIMIT = 4 * 1024 * 1024;

bool write_int(int fd, int value) {
  const char* at = reinterpret_cast<const char*>(&value);
  std::size_t left = sizeof value;
  while (left > 0) {
    const ssize_t wrote = ::write(fd, at, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    at += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return true;
}

long parse_pid(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0) return -1;
  return value;
}

// Every descriptor from `first` up closes: with close_range where the kernel has it, else by
// the list in /proc/self/fd, else one by one up to the limit.
void close_from(int first) {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    // Closed after the walk: closing while reading the folder could skip entries.
    int found[256];
    bool more = true;
    while (more) {
      int count = 0;
      ::rewinddir(dir);
      while (dirent* entry = ::readdir(dir)) {
        const long fd = parse_pid(entry->d_name);
        if (fd < first || fd == own) continue;
        found[count++] = static_cast<int>(fd);
        if (count == 256) break;
      }
      for (int i = 0; i < count; ++i) ::close(found[i]);
      more = count == 256;
    }
    ::closedir(dir);
    return;
  }
  rlimit limit{};
  long last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    last = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = first; fd < last; ++fd) ::close(static_cast<int>(fd));
}

// The child's command: argv[0] is the working folder, then the program and its arguments, with
// a null pointer after them; or the errno of why there is none. Never freed: the keeper is short.
int read_command(char**& argv) {
  std::size_t size = 0;
  std::size_t capacity = 4096;
  char* text = static_cast<char*>(std::malloc(capacity));
  if (!text) return ENOMEM;
  for (;;) {
    if (size == capacity) {
      if (capacity >= COMMAND_LIMIT) return E2BIG;
      capacity *= 2;
      char* grown = static_cast<char*>(std::realloc(text, capacity));
      if (!grown) return ENOMEM;
      text = grown;
    }
    const ssize_t got = ::read(COMMAND_FD, text + size, capacity - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) count += text[i] == '\0';
  // A folder and a program at least, the last one ended.
  if (count < 2 || text[size - 1] != '\0') return EINVAL;
  argv = static_cast<char**>(std::malloc((count + 1) * sizeof(char*)));
  if (!argv) return ENOMEM;
  char* at = text;
  for (std::size_t i = 0; i < count; ++i) {
    argv[i] = at;
    at += std::strlen(at) + 1;
  }
  argv[count] = nullptr;
  return 0;
}

// In the child between fork and exec; never returns.
[[noreturn]] void exec_child(char** argv, const char* working_dir, pid_t keeper, int error_fd) {
  int failure = 0;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != keeper) ::_exit(127);  // the keeper is gone already
  // A session of the child's own: what its tree sends to its group (`kill 0` in a script's
  // clean up, `kill -STOP 0`) never reaches the keeper, which must outlive it to end the rest,
  // and nothing in it can join the keeper's group or the program's, which are in another.
  if (::setsid() < 0) failure = errno;
  if (failure == 0 && working_dir[0] != '\0' && ::chdir(working_dir) != 0) failure = errno;
  if (failure == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, environ);
    failure = errno;
  }
  write_int(error_fd, failure);
  ::_exit(127);
}

// SIGKILL to every process below `pid`, deepest first, found through each of its threads'
// lists of children. Nothing is reaped meanwhile, so no pid passes to another process and no
// descendant is handed to the keeper halfway (none sees its parent gone before it is killed).
void kill_below(pid_t pid, int depth) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  if (depth < 64) {
    if (DIR* tasks = ::opendir(path)) {
      while (dirent* task = ::readdir(tasks)) {
        const long tid = parse_pid(task->d_name);
        if (tid <= 0) continue;
        char children_path[96];
        std::snprintf(children_path, sizeof children_path, "/proc/%d/task/%ld/children",
                      static_cast<int>(pid), tid);
        FILE* children = std::fopen(children_path, "re");
        if (!children) continue;
        int child = 0;
        while (std::fscanf(children, "%d", &child) == 1) {
          kill_below(child, depth + 1);
          ::kill(child, SIGKILL);
        }
        std::fclose(children);
      }
      ::closedir(tasks);
    }
  }
}

// The keeper's own children, where the kernel keeps no list of them: by every process's parent.
void kill_children_by_scan(pid_t self) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* entry = ::readdir(proc)) {
    const long pid = parse_pid(entry->d_name);
    if (pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char stat[512];
    const ssize_t got = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (got <= 0) continue;
    stat[got] = '\0';
    // "pid (name) S ppid ...": the name may hold anything, so the last ")" ends it.
    const char* close = std::strrchr(stat, ')');
    int parent = 0;
    if (close && std::sscanf(close + 1, " %*c %d", &parent) == 1 && parent == self) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::closedir(proc);
}

bool has_children_list(pid_t self) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(self),
                static_cast<int>(self));
  return ::access(path, R_OK) == 0;
}

// Kills and reaps everything below the keeper; the child's wait status when it is reaped here.
int end_everything(pid_t self, pid_t child, int child_status) {
  const bool listed = has_children_list(self);
  for (;;) {
    if (listed) {
      kill_below(self, 0);
    } else {
      kill_children_by_scan(self);
    }
    int seen = 0;
    const pid_t got = ::waitpid(-1, &seen, __WALL);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;  // none left
    if (got == child) child_status = seen;
  }
  return child_status;
}

int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return info.si_status | 0x80;
    default:
      return info.si_status;
  }
}

[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The same signal, without a core dump of the keeper.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_NAME, "mirl_keeper");
  // The program starts the keeper with every signal blocked; it stays so. The wanted ones are
  // taken below with sigwaitinfo, and a write to a report pipe nobody reads fails with EPIPE.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  char** command = nullptr;
  int started = read_command(command);
  close_from(COMMAND_FD);
  if (argc != 2 || ::fcntl(REPORT_FD, F_SETFD, FD_CLOEXEC) != 0) return 127;
  const long parent = parse_pid(argv[1]);
  if (parent <= 0) return 127;

  // Sent when the thread that started the keeper ends: the program keeps that thread for its
  // whole life. Checked against the program having ended before it was set.
  if (started == 0 && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) started = errno;
  if (started == 0 && ::getppid() != parent) started = ESRCH;
  if (started == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) started = errno;

  int error_pipe[2] = {-1, -1};
  if (started == 0 && ::pipe2(error_pipe, O_CLOEXEC) != 0) started = errno;
  const pid_t self = ::getpid();
  pid_t child = -1;
  if (started == 0) {
    child = ::fork();
    if (child == 0) exec_child(command + 1, command[0], self, error_pipe[1]);
    if (child < 0) started = errno;
  }
  if (child > 0) {
    ::close(error_pipe[1]);
    int code = 0;
    ssize_t got;
    do {
      got = ::read(error_pipe[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    if (got == sizeof code) started = code;
  }
  write_int(REPORT_FD, started);
  if (started != 0) {
    if (child > 0) end_everything(self, child, 0);
    return 127;
  }

  sigset_t wake;
  sigemptyset(&wake);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&wake, sig);
  int status = 0;
  bool ended = false;
  while (!ended) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&wake, &info);
    if (sig < 0) continue;
    if (sig != SIGCHLD) break;  // told to stop, or the program is gone
    // Orphans that ended are reaped; the child is left unreaped until everything below it has
    // been killed, so its pid and its descendants' stay put.
    for (;;) {
      siginfo_t one{};
      if (::waitid(P_ALL, 0, &one, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 || one.si_pid <= 0) {
        break;
      }
      if (one.si_pid == child) {
        status = wait_status_of(one);
        ended = true;
        break;
      }
      ::waitpid(one.si_pid, nullptr, WNOHANG | __WALL);
    }
  }
  // The program hears of the child's end first: what comes after is not the child's doing.
  if (ended) write_int(REPORT_FD, status);
  status = end_everything(self, child, status);
  ::close(REPORT_FD);
  end_as(status);
}
