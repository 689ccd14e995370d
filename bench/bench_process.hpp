#pragma once
// What the start-up benchmark does to the processes it measures: a throw-away profile, a start
// in a process group of its own, the memory of the whole process tree, an exit timed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirl::bench {

// HOME and the XDG folders under `root`, made; the runtime folder private.
std::vector<std::string> profile_environment(const std::filesystem::path& root);

// A program running in a process group of its own (the web engine's helpers join it); the
// group is killed when the object goes.
class Started {
 public:
  // The current environment with `extra` set over it; standard output and error go to `log`.
  Started(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extra, const std::filesystem::path& log);
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `signal` and waits up to `limit` for the main process to end; how long it took.
  std::optional<std::chrono::duration<double, std::milli>> end_with(int signal,
                                                                    std::chrono::seconds limit);
  // Waits up to `limit` for the process to end by itself; how long that took.
  std::optional<std::chrono::duration<double, std::milli>> wait_for_exit(
      std::chrono::seconds limit);
  // Its exit code (128 + the signal when a signal ended it), once wait_for_exit saw it end.
  std::optional<int> exit_code() const { return exit_code_; }
  // Kills what is left of the group and waits, bounded, until it is gone.
  void kill_all();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

struct Memory {
  std::uint64_t rss_kib = 0;
  std::uint64_t pss_kib = 0;
  std::uint64_t anonymous_kib = 0;  // heap and stacks: unlike PSS, not shared with libraries
                                    // that other programs running map too
  std::uint64_t dirty_kib = 0;      // private and written
  int processes = 0;
};

// The process and everything it started (its group and its descendants), summed.
Memory tree_memory(pid_t root);
// The main process alone.
Memory process_memory(pid_t pid);

// Resident size of each shared library the process maps, by file.
std::map<std::string, Memory> library_memory(pid_t pid);

// CPU time (user and system) of the process and everything it started, and of its main
// thread alone, with the main thread's voluntary context switches: each is a wake-up after
// it waited (for an event, a timer, a lock).
struct Activity {
  double tree_cpu_ms = 0;
  double main_cpu_ms = 0;
  std::uint64_t main_wakeups = 0;
  int processes = 0;
};
Activity activity(pid_t root);

// The processes of the group whose command line holds `needle`.
std::vector<pid_t> group_processes(pid_t root, std::string_view needle);

// The shared libraries the dynamic loader maps for `program` before its main runs (what ldd
// lists), by file name.
std::vector<std::string> libraries_before_main(const std::string& program);

// The last lines of a file, for a failure report.
std::string tail_of(const std::filesystem::path& file, std::size_t lines);

}  // namespace mirl::bench
