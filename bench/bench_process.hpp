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
  // Kills what is left of the group and waits, bounded, until it is gone.
  void kill_all();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct Memory {
  std::uint64_t rss_kib = 0;
  std::uint64_t pss_kib = 0;
  std::uint64_t anonymous_kib = 0;  // heap and stacks: unlike PSS, not shared with libraries
                                    // that other programs running map too
  std::uint64_t dirty_kib = 0;      // private and written
  int processes = 0;
};

// The process and everything it started, summed.
Memory tree_memory(pid_t root);
// The main process alone.
Memory process_memory(pid_t pid);

// Resident size of each shared library the process maps, by file.
std::map<std::string, Memory> library_memory(pid_t pid);

// The last lines of a file, for a failure report.
std::string tail_of(const std::filesystem::path& file, std::size_t lines);

}  // namespace mirl::bench
