// Start-up time: from starting the probe build in a fresh profile until its event loop runs.
// Needs a display (`make bench` provides one through Xvfb when there is none).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReady = "[mirl-test] event loop running";
constexpr auto kLimit = std::chrono::seconds(60);

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirl-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// The current environment with the profile's variables replaced.
std::vector<std::string> probe_environment(const TempDir& home, const TempDir& runtime) {
  const std::vector<std::string_view> replaced{"HOME=",
                                               "XDG_RUNTIME_DIR=",
                                               "XDG_CONFIG_HOME=",
                                               "XDG_DATA_HOME=",
                                               "XDG_CACHE_HOME=",
                                               "MIRL_SERVER=",
                                               "QTWEBENGINE_DISABLE_SANDBOX="};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool drop = false;
    for (auto prefix : replaced) drop = drop || text.starts_with(prefix);
    if (!drop) env.emplace_back(text);
  }
  env.push_back("HOME=" + home.path.string());
  env.push_back("XDG_RUNTIME_DIR=" + runtime.path.string());
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");  // the benchmark runs as root on CI
  return env;
}

// Reads the child's standard error until the ready line; false at end of file or time out.
bool wait_for_ready(int fd, Clock::time_point deadline) {
  std::string seen;
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    seen.append(chunk, static_cast<std::size_t>(n));
    if (seen.find(kReady) != std::string::npos) return true;
    // Keep only a tail long enough to hold a line cut in two.
    if (seen.size() > 64 * 1024) seen.erase(0, seen.size() - kReady.size());
  }
}

void start_until_event_loop(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under scripts/with-display.sh");
    return;
  }
  for (auto _ : state) {
    TempDir home;
    TempDir runtime;
    if (home.path.empty() || runtime.path.empty()) {
      state.SkipWithError("can't make temporary folders");
      break;
    }
    auto env_text = probe_environment(home, runtime);
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const auto started = Clock::now();
    pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);  // so that the web engine's helpers go down with it
      ::dup2(pipe_fds[1], STDERR_FILENO);
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      char* argv[] = {const_cast<char*>(MIRL_PROBE), nullptr};
      ::execve(MIRL_PROBE, argv, env.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    if (child < 0) {
      ::close(pipe_fds[0]);
      state.SkipWithError("fork failed");
      break;
    }
    const bool ready = wait_for_ready(pipe_fds[0], started + kLimit);
    const auto elapsed = Clock::now() - started;
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(pipe_fds[0]);
    if (!ready) {
      state.SkipWithError("the probe never reported its event loop");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}

BENCHMARK(start_until_event_loop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
