// The cost of refresh_tray on the Qt shell's tray: with nothing changed (the every-second
// path while a call records, and after each line of the lending agent), called on the main
// thread and from another thread; and, for comparison, a refresh that changes the count.
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/tray.hpp"
#include "link/server.hpp"
#include "shell/qt/qt_shell.hpp"

namespace {

constexpr int kBatch = 1000;

struct World {
  mirl::qt::QtShell shell{"com.lumerhoft.mirl.bench"};
  mirl::App app;

  World() {
    app.attach(shell);
    mirl::register_startup_states(app);
    auto server = std::make_shared<mirl::Server>();
    std::map<std::string, std::string> threads;
    for (int i = 0; i < 40; ++i)
      threads["thread-" + std::to_string(i)] = i % 4 ? "idle" : "needs_you";
    server->threads.set(threads);
    app.manage(server);
    if (!mirl::build_tray(app)) std::abort();
    mirl::refresh_tray(app);  // the first refresh always applies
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
  for (auto _ : state) {
    std::thread worker([&app] {
      for (int i = 0; i < kBatch; ++i) mirl::refresh_tray(app);
    });
    worker.join();
    QCoreApplication::processEvents();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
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
}
BENCHMARK(BM_RefreshTrayChangedOnMainThread)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_world.reset();
  return 0;
}
