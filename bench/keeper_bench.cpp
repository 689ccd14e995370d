// `make bench`: the start of a child under its keeper beside a plain posix_spawn of the same
// child, with this process's memory at the program's usual size and grown to 1 GiB, and the
// longest stall meanwhile of a thread that ticks every millisecond (as the main thread would).
//   keeper_bench [--runs N]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "platform/child_process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t MIB = 1024 * 1024;
const char* const CHILD = "/bin/true";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Ticks every millisecond and keeps the longest gap between two ticks.
class Ticker {
 public:
  Ticker()
      : thread_([this](std::stop_token stop) {
          auto last = Clock::now();
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto now = Clock::now();
            const auto gap = std::chrono::duration<double, std::milli>(now - last).count();
            double seen = longest_.load();
            while (gap > seen && !longest_.compare_exchange_weak(seen, gap)) {
            }
            last = now;
          }
        }) {}
  double take() { return longest_.exchange(0); }

 private:
  std::atomic<double> longest_{0};
  std::jthread thread_;
};

struct Figures {
  std::vector<double> start_ms;
  std::vector<double> stall_ms;
};

// Each run: the start's own time (until the call returns with the child running) and the
// ticker's longest gap over it; the child is waited for outside the measure.
Figures measure(int runs, Ticker& ticker, const std::function<std::function<void()>()>& start) {
  Figures figures;
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ticker.take();
    const auto begun = Clock::now();
    auto wait = start();
    figures.start_ms.push_back(ms_since(begun));
    figures.stall_ms.push_back(ticker.take());
    wait();
  }
  return figures;
}

std::function<void()> under_keeper() {
  auto child = mirl::platform::start_child({.program = CHILD,
                                            .args = {},
                                            .working_dir = "/",
                                            .environment = mirl::platform::environment_with({})});
  if (!child) {
    std::fprintf(stderr, "keeper_bench: %s\n", child.error().c_str());
    std::exit(1);
  }
  auto held = std::make_shared<mirl::platform::ChildProcess>(std::move(*child));
  return [held] {
    while (!held->try_wait()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
}

std::function<void()> plain_spawn() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(CHILD), nullptr};
  if (::posix_spawn(&pid, CHILD, nullptr, nullptr, argv, environ) != 0) {
    std::perror("keeper_bench: posix_spawn");
    std::exit(1);
  }
  return [pid] { ::waitpid(pid, nullptr, 0); };
}

void print_row(const char* what, std::size_t mib, const Figures& figures) {
  std::printf("%-24s %6zu MiB   start %8.2f ms (%s)   longest tick gap %7.2f ms\n", what, mib,
              mirl::bench::median(figures.start_ms),
              mirl::bench::range_text(figures.start_ms, 2).c_str(),
              mirl::bench::median(figures.stall_ms));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 31;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  std::printf("keeper_bench: medians of %d starts of %s (range in brackets), load %s\n", runs,
              CHILD, mirl::bench::load_average().c_str());
  Ticker ticker;
  std::vector<char> memory;
  // The program's usual size, then grown to 1 GiB; every page touched.
  for (std::size_t mib : {220, 1024}) {
    memory.resize(mib * MIB);
    std::memset(memory.data(), 1, memory.size());
    print_row("under its keeper", mib, measure(runs, ticker, under_keeper));
    print_row("plain posix_spawn", mib, measure(runs, ticker, plain_spawn));
  }
  return memory[0] == 1 ? 0 : 1;
}
