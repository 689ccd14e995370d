// The cost of refresh_tray on the Qt shell's tray: with nothing changed (the every-second
// path while a call records, and after each line of the lending agent), called on the main
// thread and from another thread; and, for comparison, a refresh that changes the count.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise, with a HOME of its
// own that holds an agent.json of a paired computer lending a folder and the screen. Ends with
// the figures of a refresh that changes nothing beside their goals.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/tray.hpp"
#include "link/server.hpp"
#include "runtime/runtime.hpp"
#include "services/agent_file.hpp"
#include "shell/qt/qt_shell.hpp"

namespace {

constexpr int kBatch = 1000;
constexpr double kGoalMicroseconds = 2.0;

// Counts the jobs handed to the main thread: the shell posts each as a queued call to the
// application object.
class PostedCounter : public QObject {
 public:
  std::atomic<long> count{0};

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall) ++count;
    return false;
  }
};

PostedCounter* posted = nullptr;

// A HOME, configuration and data folder of the bench's own, made before Qt reads them.
struct BenchHome {
  std::filesystem::path root;

  BenchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tray_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    std::filesystem::create_directories(root / ".mirl");
    std::ofstream(root / ".mirl" / "agent.json") << R"({
  "server": "http://homebox.example",
  "token": "bench-token",
  "deviceId": "bench-device",
  "folders": [{"path": "/home/bench/Documents", "canChange": false}],
  "screen": {"on": true, "bots": ["bot-1"]}
})";
    // As agent.json is between changes: written a few seconds before anything reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

struct World {
  mirl::qt::QtShell shell{"com.lumerhoft.mirl.bench"};
  mirl::App app;
  mirl::runtime::Runtime runtime{1, 1};  // goes first: its tasks refer to the App

  World() {
    app.attach(shell);
    app.attach(runtime);
    mirl::register_startup_states(app);
    auto server = std::make_shared<mirl::Server>();
    std::map<std::string, std::string> threads;
    for (int i = 0; i < 40; ++i)
      threads["thread-" + std::to_string(i)] = i % 4 ? "idle" : "needs_you";
    server->threads.set(threads);
    app.manage(server);
    if (!mirl::build_tray(app)) std::abort();
    // As the setup step starts it: agent.json's folder watched on the run time.
    runtime.spawn(
        mirl::watch_agent_file(runtime.exit_token(), [this] { mirl::refresh_tray(app); }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!mirl::agent_file_watched() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mirl::refresh_tray(app);  // the first refresh always applies
    QCoreApplication::processEvents();
  }
};

// Made on first use and gone before the application object.
std::unique_ptr<World> the_world;
World& world() {
  if (!the_world) the_world = std::make_unique<World>();
  return *the_world;
}

void BM_RefreshTrayUnchangedOnMainThread(benchmark::State& state) {
  auto& app = world().app;
  for (auto _ : state) mirl::refresh_tray(app);
}
BENCHMARK(BM_RefreshTrayUnchangedOnMainThread);

// Each item is one refresh on a worker plus the main thread's share of it.
void BM_RefreshTrayUnchangedFromWorker(benchmark::State& state) {
  auto& app = world().app;
  const long posted_before = posted->count.load();
  for (auto _ : state) {
    std::thread worker([&app] {
      for (int i = 0; i < kBatch; ++i) mirl::refresh_tray(app);
    });
    worker.join();
    QCoreApplication::processEvents();
  }
  const auto refreshes = static_cast<double>(state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["tasks/refresh"] =
      static_cast<double>(posted->count.load() - posted_before) / refreshes;
}
BENCHMARK(BM_RefreshTrayUnchangedFromWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Every refresh changes the count: item texts, the picture (decoded anew), title and tooltip.
void BM_RefreshTrayChangedOnMainThread(benchmark::State& state) {
  auto& app = world().app;
  auto& threads = app.state<mirl::Server>().threads;
  bool extra = false;
  for (auto _ : state) {
    extra = !extra;
    threads.with([extra](auto& statuses) { statuses["extra"] = extra ? "needs_you" : "idle"; });
    mirl::refresh_tray(app);
  }
  threads.with([](auto& statuses) { statuses.erase("extra"); });
  mirl::refresh_tray(app);
}
BENCHMARK(BM_RefreshTrayChangedOnMainThread)->Unit(benchmark::kMicrosecond);

// Refreshes that change nothing, on a worker as the call pill's ticker and the agent's output
// watchers make them: the median of five rounds of time per refresh (the worker's own time,
// then with the main thread's share), and the main-thread jobs per refresh.
void print_figures() {
  auto& app = world().app;
  constexpr int kRounds = 5;
  constexpr int kPerRound = 20000;
  std::vector<double> worker_us;
  std::vector<double> total_us;
  long tasks = 0;
  for (int round = 0; round < kRounds; ++round) {
    const long before = posted->count.load();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration on_worker{};
    std::thread worker([&app, &on_worker] {
      const auto begin = std::chrono::steady_clock::now();
      for (int i = 0; i < kPerRound; ++i) mirl::refresh_tray(app);
      on_worker = std::chrono::steady_clock::now() - begin;
    });
    worker.join();
    QCoreApplication::processEvents();
    const auto total = std::chrono::steady_clock::now() - start;
    tasks += posted->count.load() - before;
    worker_us.push_back(std::chrono::duration<double, std::micro>(on_worker).count() / kPerRound);
    total_us.push_back(std::chrono::duration<double, std::micro>(total).count() / kPerRound);
  }
  std::ranges::sort(worker_us);
  std::ranges::sort(total_us);
  const double per_refresh = total_us[kRounds / 2];
  const double tasks_per_refresh = static_cast<double>(tasks) / (kRounds * kPerRound);
  std::printf(
      "\nTray refresh that changes nothing, agent.json present and %s (%d x %d on a worker):\n",
      mirl::agent_file_watched() ? "its folder watched" : "NOT watched", kRounds, kPerRound);
  std::printf(
      "  time per refresh      %6.2f us on the worker, %6.2f us with the main thread's "
      "share (range %.2f-%.2f)   goal <= %.0f us  %s\n",
      worker_us[kRounds / 2], per_refresh, total_us.front(), total_us.back(), kGoalMicroseconds,
      per_refresh <= kGoalMicroseconds ? "met" : "NOT met");
  std::printf(
      "  main-thread tasks     %6.3f per refresh                                  "
      "goal 0           %s\n",
      tasks_per_refresh, tasks == 0 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  BenchHome home;
  QApplication qt(argc, argv);
  PostedCounter counter;
  posted = &counter;
  qt.installEventFilter(&counter);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_figures();
  benchmark::Shutdown();
  the_world.reset();
  qt.removeEventFilter(&counter);
  return 0;
}
