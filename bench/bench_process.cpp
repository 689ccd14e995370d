/*
 * Starts a program in a process group of its own and measures it through /proc: memory from
 * smaps_rollup and smaps, CPU time from per-process CPU clocks and the main thread's schedstat,
 * wake-ups from its status file. The process tree is found by scanning /proc in
 * processes_of_group, which takes every process whose group is the root's pid and then adds
 * descendants by parent links; tree_memory, activity and group_processes all go through it.
 * Started owns the child: its constructor forks and execs with a merged environment and a log,
 * running, end_with and wait_for_exit reap it, and kill_all, also run by the destructor, kills the
 * group.
 */
#include "bench_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace mirl::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The environment of a child: ours with `extra` replacing any variable of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The name keeps its '=', so "PATH=" does not match "PATHS=…"; an entry without '=' gets an
    // empty name (npos + 1 is 0), which every extra entry starts with, so it is dropped whenever
    // `extra` is not empty.
    const auto name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const auto& one : extra) replaced = replaced || one.starts_with(name);
    if (!replaced) env.emplace_back(text);
  }
  // Extras are appended after the kept entries, so an extra "HOME=/x" stands in for the inherited
  // HOME.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// One "Name:   N kB" value of a /proc status-like file.
std::uint64_t kib_value(std::string_view line) {
  std::uint64_t value = 0;
  // Every digit after the first ':' is collected and all else ignored: "Rss:      1234 kB" gives
  // 1234. Also used for voluntary_ctxt_switches, a plain count.
  for (char c : line.substr(line.find(':') + 1)) {
    if (c >= '0' && c <= '9') value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Adds one process's totals to `memory`; when the file cannot be read, as for a process already
// gone, nothing is added.
void add_rollup(Memory& memory, pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  bool seen = false;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Rss:")) {
      memory.rss_kib += kib_value(line);
      seen = true;
    }
    if (line.starts_with("Pss:")) memory.pss_kib += kib_value(line);
    if (line.starts_with("Private_Dirty:")) memory.dirty_kib += kib_value(line);
    if (line.starts_with("Anonymous:")) memory.anonymous_kib += kib_value(line);
  }
  if (seen) ++memory.processes;  // a zombie has none
}

// The fields of /proc/<pid>/stat after the command name, which may hold blanks and
// parentheses: they start after its last ')'. Empty when the process is gone.
std::istringstream stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto end = text.rfind(')');
  // "412 (a) b) S 1 412 …" yields " S 1 412 …", since the last ')' ends the name.
  return std::istringstream(end == std::string::npos ? std::string() : text.substr(end + 1));
}

// The process group of a process; -1 when it is gone.
pid_t group_of(pid_t pid) {
  auto fields = stat_fields(pid);
  std::string state;
  pid_t parent = 0, group = -1;
  // The first three fields after the name are state, parent pid and group; on a gone process
  // extraction fails and `group` stays -1.
  fields >> state >> parent >> group;
  return group;
}

// CPU time of a whole process, threads that have ended included, to the nanosecond: the
// tick counts of /proc/<pid>/stat come in 10 ms steps, as large as what an idle minute costs.
// 0 when the process is gone.
double process_cpu_ms(pid_t pid) {
  clockid_t clock;
  timespec now{};
  // Fails when the process is gone or its clock cannot be reached, giving 0.
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// CPU time of one thread (its /proc/<pid>/task/<tid> folder), in nanoseconds from the
// scheduler's own count.
double thread_cpu_ms(const std::string& task) {
  // The first field of schedstat is time spent on a CPU in nanoseconds; an unreadable file leaves
  // 0.
  std::ifstream schedstat(task + "/schedstat");
  double ns = 0;
  schedstat >> ns;
  return ns / 1e6;
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Arguments are separated by NUL bytes; blanks make the text searchable, so
  // "app\0--type=renderer\0" becomes "app --type=renderer ".
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

pid_t parent_of(pid_t pid) {
  auto fields = stat_fields(pid);
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// The process, its group and its descendants (a child may have a group of its own).
std::vector<pid_t> processes_of_group(pid_t root) {
  // Processes outside the group, with their parents, kept for the descendant search below.
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Skips entries of /proc that are not pids, such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // The root calls setpgid on itself, so its own group id equals `root` and it is found here.
    if (group_of(pid) == root) {
      found.push_back(pid);
    } else {
      all.emplace_back(pid, parent_of(pid));
    }
  }
  // Passes repeat until one adds nothing, since a grandchild may be listed before its parent
  // joined `found`; a pid set to -1 is never added twice. With root 100, a child 200 with its own
  // group is added in one pass, and its child 300 in the same or the next.
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [pid, parent] : all) {
      if (pid > 0 && std::find(found.begin(), found.end(), parent) != found.end()) {
        found.push_back(pid);
        pid = -1;
        grew = true;
      }
    }
  }
  return found;
}

}  // namespace

Activity activity(pid_t root) {
  Activity now;
  for (pid_t pid : processes_of_group(root)) {
    now.tree_cpu_ms += process_cpu_ms(pid);
    ++now.processes;
  }
  // The main thread's task folder has the same number as the process.
  const std::string main_task = "/proc/" + std::to_string(root) + "/task/" + std::to_string(root);
  now.main_cpu_ms = thread_cpu_ms(main_task);
  std::ifstream status(main_task + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) now.main_wakeups = kib_value(line);
  }
  return now;
}

std::vector<pid_t> group_processes(pid_t root, std::string_view needle) {
  std::vector<pid_t> found;
  for (pid_t pid : processes_of_group(root)) {
    if (command_line(pid).find(needle) != std::string::npos) found.push_back(pid);
  }
  return found;
}

std::vector<std::string> libraries_before_main(const std::string& program) {
  std::vector<std::string> found;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return found;
  // When fork fails, `child` is -1 and the write end is closed below, so the read sees end of file
  // at once.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    // The loader lists what it maps and stops before the program runs.
    ::setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The pipe's own write end closes on exec; only the copy on standard output stays, so end of
  // file arrives when the loader exits.
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, got);
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // The first field is the library name, or the loader's path; the vDSO has no file and is
    // skipped.
    if (name.find(".so") != std::string::npos && !name.starts_with("linux-vdso")) {
      found.push_back(std::filesystem::path(name).filename().string());
    }
  }
  return found;
}

std::vector<std::string> profile_environment(const std::filesystem::path& root) {
  const std::vector<std::pair<std::string, std::string>> folders{
      {"HOME", "home"},           {"XDG_CONFIG_HOME", "config"},
      {"XDG_DATA_HOME", "data"},  {"XDG_CACHE_HOME", "cache"},
      {"XDG_RUNTIME_DIR", "run"},
  };
  std::vector<std::string> env;
  for (const auto& [name, folder] : folders) {
    std::filesystem::create_directories(root / folder);
    env.push_back(name + "=" + (root / folder).string());
  }
  // Replaces the mode with 0700, as the XDG base directory rules ask of the runtime folder.
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  return env;
}

Started::Started(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra, const std::filesystem::path& log) {
  // argv and env are built before fork, so the child only calls setpgid, open, dup2 and execve;
  // the char pointers point into the strings, which outlive the exec.
  auto env_text = child_environment(extra);
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log_path = log.string();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The log is truncated on each start and readable only by its owner.
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);  // either side may win the race; both ask the same
}

Started::~Started() { kill_all(); }

// Once reaped, waitpid is not called again, so a reused pid is never waited on.
bool Started::running() {
  if (pid_ <= 0 || reaped_) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::optional<std::chrono::duration<double, std::milli>> Started::end_with(
    int signal, std::chrono::seconds limit) {
  if (!running()) return std::nullopt;
  // A descriptor that becomes readable the moment the process ends, so the time is exact.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  const auto sent = Clock::now();
  ::kill(pid_, signal);
  const auto deadline = sent + limit;
  while (Clock::now() < deadline) {
    if (pidfd >= 0) {
      pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
      // At least 1 ms, so poll never gets 0 or a negative timeout, which would wait forever.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A readable pidfd only says the process ended; running reaps it, and the time runs from the
    // signal to that moment. The exit code is not kept here.
    if (!running()) {
      const auto took = Clock::now() - sent;
      if (pidfd >= 0) ::close(pidfd);
      return took;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return std::nullopt;
}

std::optional<std::chrono::duration<double, std::milli>> Started::wait_for_exit(
    std::chrono::seconds limit) {
  const auto from = Clock::now();
  while (Clock::now() - from < limit) {
    // Also nullopt when running or end_with already reaped it.
    if (pid_ <= 0 || reaped_) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // A process ended by SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return Clock::now() - from;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

void Started::kill_all() {
  if (pid_ <= 0) return;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The bench is the subreaper of the group's orphans, so it reaps every one of them.
  while (Clock::now() < deadline) {
    ::kill(-pid_, SIGKILL);
    // Reaps every child of the group that has already ended.
    while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
    }
    // Signal 0 only checks existence; ESRCH means no process of the group is left. Otherwise
    // retries for up to 10 seconds.
    if (::kill(-pid_, 0) != 0 && errno == ESRCH) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  // Afterwards running, end_with, wait_for_exit and another kill_all do nothing.
  pid_ = -1;
}

Memory tree_memory(pid_t root) {
  Memory memory;
  for (pid_t pid : processes_of_group(root)) add_rollup(memory, pid);
  return memory;
}

Memory process_memory(pid_t pid) {
  Memory memory;
  add_rollup(memory, pid);
  return memory;
}

std::map<std::string, Memory> library_memory(pid_t pid) {
  std::map<std::string, Memory> libraries;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  Memory* current = nullptr;
  while (std::getline(smaps, line)) {
    const auto colon = line.find(':');
    const auto blank = line.find(' ');
    // A field line such as "Rss:   4 kB" has its ':' before any blank; a head line such as
    // "7f…-7f… r-xp 0 fd:01 1234 /usr/lib/libx.so" has its first blank before any ':'.
    if (colon != std::string::npos && (blank == std::string::npos || colon < blank)) {
      // A field of the current mapping.
      if (current == nullptr) continue;
      if (line.starts_with("Rss:")) current->rss_kib += kib_value(line);
      if (line.starts_with("Pss:")) current->pss_kib += kib_value(line);
      if (line.starts_with("Private_Dirty:")) current->dirty_kib += kib_value(line);
      continue;
    }
    // A mapping's head: address perms offset device inode [path].
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    const auto file = std::filesystem::path(path).filename().string();
    // Only file mappings whose name holds ".so" count; the key is the full path, so a library's
    // several mappings add up, and fields of other mappings are skipped while `current` is null.
    current =
        path.starts_with("/") && file.find(".so") != std::string::npos ? &libraries[path] : nullptr;
  }
  return libraries;
}

// Keeps at most `lines` lines while reading, each indented by four blanks; an unreadable file or 0
// lines gives an empty string.
std::string tail_of(const std::filesystem::path& file, std::size_t lines) {
  std::ifstream in(file);
  std::deque<std::string> kept;
  std::string line;
  while (std::getline(in, line)) {
    kept.push_back(line);
    if (kept.size() > lines) kept.pop_front();
  }
  std::string text;
  for (const auto& one : kept) text += "    " + one + "\n";
  return text;
}

}  // namespace mirl::bench
