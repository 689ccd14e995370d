// The cost of the real program beside a bare web engine window (bare_window.cpp).
//
// Both load the same small page of the fixture server in a named profile on disk. The page
// reports its own load event to the server, so "loaded" is the same moment for both: the
// figure is from just before the process is started to the server receiving that report (one
// clock, the system's). The two are started in pairs, one at a time, the order alternating, and
// each pair gives a ratio: the median of those ratios, with their spread, is the figure, so a
// busy moment of the machine weighs on both sides of a pair alike. The load average is printed
// beside every batch.
//
// Batches: start-up in a new and in a kept profile (page load, main-thread CPU, memory, exit);
// 60 s idle signed out and signed in (the page sets the session cookie, so the program holds
// its WebSocket, asks /api/state and pings; CPU of all processes, main-thread wake-ups, memory
// after load and after the idle time; then the CPU of a second stretch as long, which no longer
// holds the one-time cost of the first update check); a second start while the program runs; the
// exit on SIGTERM with a WebSocket and the lending agent on Bun live, and with a request hung; the
// libraries loaded before main. Last, each figure of the goals beside its goal.
//
// Usage: startup_bench [--runs N] [--idle-runs N] [--idle-seconds S] [--exit-runs N]. Needs a
// display (`make bench` gives it one through Xvfb when there is none). Never part of the tests:
// nothing here is asserted.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_devtools.hpp"
#include "bench_process.hpp"
#include "bench_stats.hpp"
#include "fixture_server.hpp"
#include "temp_dir.hpp"

namespace mirl::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto LOAD_LIMIT = 60s;
constexpr auto SETTLE = 2s;
constexpr auto EXIT_LIMIT = 30s;
constexpr auto CONNECT_LIMIT = 30s;
constexpr std::string_view REPORT_PATH = "/__bench/loaded";
constexpr std::string_view SESSION_COOKIE = "mirl_session=bench-session; HttpOnly; Path=/";

// The page both load. Its load event tells the server, with the time the engine took from
// navigation start (performance.now()).
const std::string PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Start-up bench</title></head>"
    "<body><h1>Start-up bench</h1><p>A small page that says when it has loaded.</p><script>"
    "addEventListener('load', () => { fetch('/__bench/loaded?in_page=' + "
    "performance.now().toFixed(1), {cache: 'no-store'}); });"
    "</script></body></html>";

enum class Kind { program, bare };
enum class Session { signed_out, signed_in };

const char* name_of(Kind kind) { return kind == Kind::program ? "program" : "bare window"; }

double epoch_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

// A start whose page has loaded.
struct Loaded {
  std::unique_ptr<Started> process;
  double load_ms = 0;      // process start to the server receiving the load report
  double in_page_ms = 0;   // navigation start to the load event, by the page's own clock
  double main_cpu_ms = 0;  // CPU of the main thread until the report arrived
  std::filesystem::path log;
};

// What one start-up run gives.
struct StartRun {
  double load_ms = 0, in_page_ms = 0, main_cpu_ms = 0;
  Memory tree;
  std::optional<double> exit_ms;
  std::map<std::string, Memory> libraries;
};

struct IdleRun {
  Memory after_load;
  Memory after_idle;
  double tree_cpu_ms = 0;
  double next_tree_cpu_ms = 0;  // the same length again: the first update check is behind it
  double main_cpu_ms = 0;
  double main_wakeups = 0;
};

class Bench {
 public:
  explicit Bench(int idle_seconds) : idle_seconds_(idle_seconds) {}

  std::expected<Loaded, std::string> launch(Kind kind, const std::filesystem::path& root,
                                            Session session,
                                            const std::vector<std::string>& extra = {}) {
    prepare_page(session);
    auto env = base_environment(root);
    if (kind == Kind::program) env.push_back("MIRL_SERVER=127.0.0.1:" + port());
    env.insert(env.end(), extra.begin(), extra.end());
    Loaded loaded;
    loaded.log = root / (std::string(kind == Kind::program ? "program" : "bare") + ".log");
    std::vector<std::string> args;
    if (kind == Kind::bare) args = {fixture_.origin() + "/", (root / "bare-webview").string()};

    const auto started_at = std::chrono::system_clock::now();
    loaded.process = std::make_unique<Started>(
        kind == Kind::program ? MIRL_PROGRAM : MIRL_BARE_WINDOW, args, env, loaded.log);
    Started& started = *loaded.process;
    const auto deadline = Clock::now() + LOAD_LIMIT;
    for (;;) {
      if (auto report = find_request(REPORT_PATH)) {
        loaded.main_cpu_ms = activity(started.pid()).main_cpu_ms;
        loaded.load_ms = (*report)["time"].get<double>() - epoch_ms(started_at);
        const auto path = (*report)["path"].get<std::string>();
        const auto at = path.find("in_page=");
        if (at != std::string::npos) loaded.in_page_ms = std::atof(path.c_str() + at + 8);
        break;
      }
      if (!started.running()) return failed(kind, "ended before its page loaded", loaded.log);
      if (Clock::now() > deadline) return failed(kind, "did not load its page in 60 s", loaded.log);
      std::this_thread::sleep_for(10ms);
    }
    return loaded;
  }

  // One start to the page loaded, the memory once it has settled, and the exit on SIGTERM.
  std::expected<StartRun, std::string> start_once(Kind kind, const std::filesystem::path& root) {
    auto loaded = launch(kind, root, Session::signed_out);
    if (!loaded) return std::unexpected(loaded.error());
    StartRun run{.load_ms = loaded->load_ms,
                 .in_page_ms = loaded->in_page_ms,
                 .main_cpu_ms = loaded->main_cpu_ms};
    std::this_thread::sleep_for(SETTLE);
    if (int loads = count_requests("/"); loads != 1) {
      std::fprintf(stderr, "startup_bench: the %s asked for the page %d times\n", name_of(kind),
                   loads);
    }
    Started& started = *loaded->process;
    run.tree = tree_memory(started.pid());
    run.libraries = library_memory(started.pid());
    if (auto took = started.end_with(SIGTERM, EXIT_LIMIT)) run.exit_ms = took->count();
    started.kill_all();
    return run;
  }

  // The page loaded, then the idle time: what it cost, and the memory before and after.
  std::expected<IdleRun, std::string> idle_once(Kind kind, const std::filesystem::path& root,
                                                Session session) {
    auto loaded = launch(kind, root, session);
    if (!loaded) return std::unexpected(loaded.error());
    Started& started = *loaded->process;
    if (kind == Kind::program && session == Session::signed_in) {
      if (!wait_for(started, CONNECT_LIMIT, [&] { return open_sockets() > 0; })) {
        return failed(kind, "never opened its WebSocket", loaded->log);
      }
    }
    std::this_thread::sleep_for(SETTLE);
    IdleRun run;
    run.after_load = tree_memory(started.pid());
    const Activity before = activity(started.pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds_));
    if (!started.running()) return failed(kind, "ended while idle", loaded->log);
    const Activity after = activity(started.pid());
    run.after_idle = tree_memory(started.pid());
    run.tree_cpu_ms = after.tree_cpu_ms - before.tree_cpu_ms;
    run.main_cpu_ms = after.main_cpu_ms - before.main_cpu_ms;
    run.main_wakeups = static_cast<double>(after.main_wakeups - before.main_wakeups);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds_));
    if (!started.running()) return failed(kind, "ended while idle", loaded->log);
    run.next_tree_cpu_ms = activity(started.pid()).tree_cpu_ms - after.tree_cpu_ms;
    started.end_with(SIGTERM, EXIT_LIMIT);
    started.kill_all();
    return run;
  }

  // The program runs; a second copy is started with the same profile: the time until it has
  // handed over and ended, and its exit code.
  std::expected<std::pair<double, int>, std::string> second_start(
      const std::filesystem::path& root) {
    auto first = launch(Kind::program, root, Session::signed_out);
    if (!first) return std::unexpected(first.error());
    std::this_thread::sleep_for(SETTLE);
    auto env = base_environment(root);
    env.push_back("MIRL_SERVER=127.0.0.1:" + port());
    Started second(MIRL_PROGRAM, {"--from-bench"}, env, root / "second.log");
    auto took = second.wait_for_exit(EXIT_LIMIT);
    first->process->end_with(SIGTERM, EXIT_LIMIT);
    first->process->kill_all();
    if (!took)
      return failed(Kind::program, "second start still ran after 30 s", root / "second.log");
    return std::pair{took->count(), second.exit_code().value_or(-1)};
  }

  // Signed in with its WebSocket open and the lending agent running on Bun: the time from
  // SIGTERM until the program is gone, and how many of the agent's processes outlived it.
  std::expected<std::pair<double, int>, std::string> exit_with_socket_and_agent(
      const std::filesystem::path& root) {
    const auto agent_file = root / "home" / ".mirl" / "agent.json";
    std::filesystem::create_directories(agent_file.parent_path());
    std::ofstream(agent_file) << nlohmann::json{
        {"server", fixture_.origin()},
        {"token", "bench-token"},
        {"deviceId", "bench-device"},
        {"folders",
         nlohmann::json::array()}}.dump();
    const std::string entry = std::string(MIRL_SOURCE_DIR) + "/tests/fixtures/agent/index.ts";
    auto loaded = launch(Kind::program, root, Session::signed_in,
                         {"BUN_PATH=" + std::string(MIRL_BUN), "MIRL_AGENT_ENTRY=" + entry});
    if (!loaded) return std::unexpected(loaded.error());
    Started& started = *loaded->process;
    const pid_t pid = started.pid();
    std::vector<pid_t> agent;
    if (!wait_for(started, CONNECT_LIMIT, [&] {
          agent = group_processes(pid, "index.ts");
          return open_sockets() > 0 && !agent.empty();
        })) {
      return failed(Kind::program, "never had both its WebSocket and the agent", loaded->log);
    }
    auto took = started.end_with(SIGTERM, EXIT_LIMIT);
    std::this_thread::sleep_for(200ms);
    int left = 0;
    for (pid_t one : agent) left += ::kill(one, 0) == 0;
    for (pid_t one : agent) ::kill(one, SIGKILL);
    started.kill_all();
    if (!took) return failed(Kind::program, "still ran 30 s after SIGTERM", loaded->log);
    return std::pair{took->count(), left};
  }

  // The program with /health hung on the server while the connect page asks to use it: the
  // time from SIGTERM until the process is gone.
  std::expected<double, std::string> exit_with_request_in_flight(
      const std::filesystem::path& root) {
    fixture_.reset();
    fixture_.script({{"path", "/health"}, {"hang", true}});
    auto env = base_environment(root);
    const int devtools = free_port();
    env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(devtools));
    const auto log = root / "program.log";

    Started started(MIRL_PROGRAM, {}, env, log);
    const std::string ask =
        "(() => { if (!window.__SHELL__) return false; "
        "Promise.resolve(window.__SHELL__.invoke('set_server', {address: '127.0.0.1:" +
        port() + "'})).catch(() => {}); return true; })()";
    std::string last_error;
    if (!wait_for(started, 60s, [&] {
          auto asked = devtools_evaluate(devtools, "mirl://app/connect.html", ask, 2s);
          if (!asked) last_error = asked.error();
          return asked && *asked == true;
        })) {
      return failed(Kind::program, "never asked for the server (" + last_error + ")", log);
    }
    if (!wait_for(started, 15s, [&] { return find_request("/health").has_value(); })) {
      return failed(Kind::program, "never sent the health check", log);
    }
    auto took = started.end_with(SIGTERM, EXIT_LIMIT);
    started.kill_all();
    if (!took) return failed(Kind::program, "still ran 30 s after SIGTERM", log);
    return took->count();
  }

  int idle_seconds() const { return idle_seconds_; }

 private:
  void prepare_page(Session session) {
    fixture_.reset();
    nlohmann::json headers = {{"Content-Type", "text/html; charset=utf-8"}};
    if (session == Session::signed_in) headers["Set-Cookie"] = SESSION_COOKIE;
    fixture_.script({{"method", "GET"}, {"path", "/"}, {"body", PAGE}, {"headers", headers}});
    fixture_.script({{"path", std::string(REPORT_PATH) + "*"}, {"status", 204}});
  }

  std::string port() const { return std::to_string(fixture_.port()); }

  std::vector<std::string> base_environment(const std::filesystem::path& root) {
    auto env = profile_environment(root);
    // The web engine refuses to start as root with its sandbox.
    if (::geteuid() == 0) env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    return env;
  }

  int count_requests(std::string_view path) {
    int count = 0;
    for (auto& request : fixture_.requests()) count += request.value("path", "") == path;
    return count;
  }

  int open_sockets() {
    int count = 0;
    for (auto& socket : fixture_.sockets()) count += socket.value("open", false);
    return count;
  }

  std::optional<nlohmann::json> find_request(std::string_view path_prefix) {
    for (auto& request : fixture_.requests()) {
      if (request.value("path", "").starts_with(path_prefix)) return request;
    }
    return std::nullopt;
  }

  bool wait_for(Started& started, std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && started.running()) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static std::unexpected<std::string> failed(Kind kind, const std::string& what,
                                             const std::filesystem::path& log) {
    return std::unexpected(std::string(name_of(kind)) + " " + what + "; its output ends:\n" +
                           tail_of(log, 20));
  }

  int idle_seconds_;
  testing::FixtureServer fixture_;
};

struct StartBatch {
  Paired load, in_page, main_cpu, tree_pss, tree_anonymous, tree_rss, exit;
  std::string load_before, load_after;
  void add(const StartRun& program, const StartRun& bare) {
    load.add(program.load_ms, bare.load_ms);
    in_page.add(program.in_page_ms, bare.in_page_ms);
    main_cpu.add(program.main_cpu_ms, bare.main_cpu_ms);
    tree_pss.add(program.tree.pss_kib / 1024.0, bare.tree.pss_kib / 1024.0);
    tree_anonymous.add(program.tree.anonymous_kib / 1024.0, bare.tree.anonymous_kib / 1024.0);
    tree_rss.add(program.tree.rss_kib / 1024.0, bare.tree.rss_kib / 1024.0);
    if (program.exit_ms && bare.exit_ms) exit.add(*program.exit_ms, *bare.exit_ms);
  }
};

void print_start_batch(const char* title, const StartBatch& batch) {
  std::printf("\n%s; load average %s before, %s after\n", title, batch.load_before.c_str(),
              batch.load_after.c_str());
  print_paired_header();
  print_paired("start → page loaded", batch.load, "ms");
  print_paired("  of it, navigation → load event", batch.in_page, "ms", 1);
  print_paired("  main-thread CPU until loaded", batch.main_cpu, "ms");
  print_paired("memory after load: PSS, all processes", batch.tree_pss, "MiB", 1);
  print_paired("memory after load: anonymous, all processes", batch.tree_anonymous, "MiB", 1);
  print_paired("memory after load: RSS, all processes", batch.tree_rss, "MiB", 1);
  print_paired("exit on SIGTERM, nothing in flight", batch.exit, "ms");
}

struct IdleBatch {
  Paired pss_after_load, pss_after_idle, tree_cpu, next_tree_cpu, main_cpu, wakeups;
  std::string load_before, load_after;
  void add(const IdleRun& program, const IdleRun& bare) {
    pss_after_load.add(program.after_load.pss_kib / 1024.0, bare.after_load.pss_kib / 1024.0);
    pss_after_idle.add(program.after_idle.pss_kib / 1024.0, bare.after_idle.pss_kib / 1024.0);
    tree_cpu.add(program.tree_cpu_ms, bare.tree_cpu_ms);
    next_tree_cpu.add(program.next_tree_cpu_ms, bare.next_tree_cpu_ms);
    main_cpu.add(program.main_cpu_ms, bare.main_cpu_ms);
    wakeups.add(program.main_wakeups, bare.main_wakeups);
  }
};

void print_idle_batch(const char* title, const IdleBatch& batch, int seconds) {
  std::printf("\n%s, %d s idle after the load; load average %s before, %s after\n", title, seconds,
              batch.load_before.c_str(), batch.load_after.c_str());
  print_paired_header();
  print_paired("CPU while idle, all processes", batch.tree_cpu, "ms", 1);
  print_paired("  the same length again, all processes", batch.next_tree_cpu, "ms", 1);
  print_paired("CPU while idle, main thread", batch.main_cpu, "ms", 1);
  print_paired("main-thread wake-ups while idle", batch.wakeups, "");
  print_paired("memory after load: PSS, all processes", batch.pss_after_load, "MiB", 1);
  print_paired("memory after idle: PSS, all processes", batch.pss_after_idle, "MiB", 1);
}

// The libraries only the program's main process maps once its page has loaded.
void print_mapped_libraries(const std::map<std::string, Memory>& program,
                            const std::map<std::string, Memory>& bare) {
  std::vector<std::pair<std::string, Memory>> extra;
  Memory total;
  for (const auto& [path, memory] : program) {
    if (bare.contains(path)) continue;
    extra.emplace_back(std::filesystem::path(path).filename().string(), memory);
    total.rss_kib += memory.rss_kib;
    total.pss_kib += memory.pss_kib;
    total.dirty_kib += memory.dirty_kib;
  }
  std::sort(extra.begin(), extra.end(),
            [](const auto& a, const auto& b) { return a.second.rss_kib > b.second.rss_kib; });
  std::printf(
      "\nlibraries only the program's main process maps after load: %zu, %.1f MiB RSS, %.1f MiB "
      "PSS, %.1f MiB private dirty\n",
      extra.size(), total.rss_kib / 1024.0, total.pss_kib / 1024.0, total.dirty_kib / 1024.0);
  for (const auto& [name, memory] : extra) {
    std::printf("  %-32s %6.0f KiB RSS %6.0f KiB private dirty\n", name.c_str(),
                static_cast<double>(memory.rss_kib), static_cast<double>(memory.dirty_kib));
  }
}

// The libraries the loader maps before main: the program's beyond the bare window's.
std::size_t print_libraries_before_main() {
  const auto program = libraries_before_main(MIRL_PROGRAM);
  const auto bare = libraries_before_main(MIRL_BARE_WINDOW);
  std::vector<std::string> extra;
  for (const auto& name : program) {
    if (std::find(bare.begin(), bare.end(), name) == bare.end()) extra.push_back(name);
  }
  std::printf("\nlibraries loaded before main: program %zu, bare window %zu; only the program's:",
              program.size(), bare.size());
  for (std::size_t i = 0; i < extra.size(); ++i) {
    std::printf("%s%s", i % 6 == 0 ? "\n  " : " ", extra[i].c_str());
  }
  std::printf("\n");
  return extra.size();
}

std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

std::string list_text(const std::vector<double>& values) {
  std::string text;
  for (double value : values) text += (text.empty() ? "" : ", ") + fmt("%.0f", value);
  return text;
}

int bench_main(int argc, char** argv) {
  int runs = 9;
  int idle_runs = 1;
  int idle_seconds = 60;
  int exit_runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--idle-runs") idle_runs = std::max(0, std::atoi(argv[i + 1]));
    if (flag == "--idle-seconds") idle_seconds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--exit-runs") exit_runs = std::max(0, std::atoi(argv[i + 1]));
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "startup_bench: no DISPLAY; run it under scripts/with-display.sh\n");
    return 2;
  }
  // What the caller's environment might set would change one side only.
  for (const char* name :
       {"MIRL_SERVER", "QTWEBENGINE_REMOTE_DEBUGGING", "BUN_PATH", "MIRL_AGENT_ENTRY"}) {
    ::unsetenv(name);
  }
  // Orphaned helpers of the web engine come to the bench, which reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::printf("%s beside %s\n%d start-up rounds, %d idle rounds of %d s; %u cores, load %s\n",
              MIRL_PROGRAM, MIRL_BARE_WINDOW, runs, idle_runs, idle_seconds,
              std::thread::hardware_concurrency(), load_average().c_str());
  const std::size_t extra_libraries = print_libraries_before_main();
  std::fflush(stdout);

  Bench bench(idle_seconds);
  testing::TempDir kept_program;
  testing::TempDir kept_bare;
  StartBatch first, later;
  std::map<std::string, Memory> program_libraries, bare_libraries;
  auto start = [&](Kind kind, const std::filesystem::path& root) -> std::optional<StartRun> {
    auto run = bench.start_once(kind, root);
    if (!run) {
      std::fprintf(stderr, "startup_bench: %s\n", run.error().c_str());
      return std::nullopt;
    }
    (kind == Kind::program ? program_libraries : bare_libraries) = run->libraries;
    return *run;
  };
  // Unmeasured: fills the page cache and leaves a profile behind for the later starts.
  if (!start(Kind::program, kept_program.path()) || !start(Kind::bare, kept_bare.path())) return 1;
  first.load_before = later.load_before = load_average();
  for (int round = 0; round < runs; ++round) {
    std::optional<StartRun> program_first, program_later, bare_first, bare_later;
    std::vector<Kind> order{Kind::program, Kind::bare};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    for (Kind kind : order) {
      testing::TempDir fresh;
      const bool is_program = kind == Kind::program;
      auto new_profile = start(kind, fresh.path());
      auto kept = start(kind, is_program ? kept_program.path() : kept_bare.path());
      if (!new_profile || !kept) return 1;
      (is_program ? program_first : bare_first) = new_profile;
      (is_program ? program_later : bare_later) = kept;
    }
    first.add(*program_first, *bare_first);
    later.add(*program_later, *bare_later);
    std::fprintf(stderr, "startup_bench: start-up round %d of %d done\n", round + 1, runs);
  }
  first.load_after = later.load_after = load_average();
  print_start_batch("first start (a new profile)", first);
  print_start_batch("later start (the profile of an earlier start)", later);
  std::printf(
      "\nPSS splits library pages with every other program that maps them, so it moves with what "
      "else runs;\nanonymous memory and RSS don't.\n");
  print_mapped_libraries(program_libraries, bare_libraries);
  std::fflush(stdout);

  IdleBatch idle_out, idle_in;
  for (auto [session, batch] :
       {std::pair{Session::signed_out, &idle_out}, std::pair{Session::signed_in, &idle_in}}) {
    batch->load_before = load_average();
    for (int round = 0; round < idle_runs; ++round) {
      std::optional<IdleRun> program, bare;
      std::vector<Kind> order{Kind::program, Kind::bare};
      if (round % 2 == 1) std::swap(order[0], order[1]);
      for (Kind kind : order) {
        testing::TempDir fresh;
        auto run = bench.idle_once(kind, fresh.path(), session);
        if (!run) {
          std::fprintf(stderr, "startup_bench: %s\n", run.error().c_str());
          return 1;
        }
        (kind == Kind::program ? program : bare) = *run;
      }
      batch->add(*program, *bare);
    }
    batch->load_after = load_average();
  }
  if (idle_runs > 0) {
    print_idle_batch("signed out", idle_out, idle_seconds);
    print_idle_batch("signed in (WebSocket, /api/state, pings)", idle_in, idle_seconds);
  }
  std::fflush(stdout);

  std::vector<double> second_starts, socket_exits, hung_exits;
  std::vector<int> second_codes;
  int agents_left = 0;
  const std::string exit_load_before = load_average();
  for (int i = 0; i < exit_runs; ++i) {
    testing::TempDir a, b, c;
    auto second = bench.second_start(a.path());
    auto socket = bench.exit_with_socket_and_agent(b.path());
    auto hung = bench.exit_with_request_in_flight(c.path());
    for (const auto* failure :
         {second ? nullptr : &second.error(), socket ? nullptr : &socket.error(),
          hung ? nullptr : &hung.error()}) {
      if (failure != nullptr) {
        std::fprintf(stderr, "startup_bench: %s\n", failure->c_str());
        return 1;
      }
    }
    second_starts.push_back(second->first);
    second_codes.push_back(second->second);
    socket_exits.push_back(socket->first);
    agents_left += socket->second;
    hung_exits.push_back(*hung);
  }
  if (exit_runs > 0) {
    std::printf("\nsecond start and exits; load average %s before, %s after\n",
                exit_load_before.c_str(), load_average().c_str());
    std::string codes;
    for (int code : second_codes) codes += (codes.empty() ? "" : ", ") + std::to_string(code);
    std::printf(
        "  second start, while the program runs, until it has ended: %.0f ms median (%s ms;"
        " exit codes %s)\n",
        median(second_starts), list_text(second_starts).c_str(), codes.c_str());
    std::printf(
        "  exit on SIGTERM, signed in with a WebSocket and the agent on Bun: %.0f ms median"
        " (%s ms); agent processes left after it: %d\n",
        median(socket_exits), list_text(socket_exits).c_str(), agents_left);
    std::printf(
        "  exit on SIGTERM with the health check hung on the server: %.0f ms median (%s ms)\n",
        median(hung_exits), list_text(hung_exits).c_str());
  }

  const bool quiet = load_one_minute() < 1.5;
  const double load_now = load_one_minute();
  std::vector<Figure> figures{
      {"start → page loaded, new / kept profile (load " + fmt("%.1f", load_now) + ")",
       ratio_text(first.load) + " / " + ratio_text(later.load),
       quiet ? "≤ 1.05× (quiet machine)" : "≤ 1.08× (load 3–4.5); ≤ 1.05× on a quiet machine"},
      {"navigation → load event in window main, new / kept",
       ratio_text(first.in_page) + fmt(" (%+.0f ms)", median(first.in_page.differences())) + " / " +
           ratio_text(later.in_page),
       "≤ 1.02×"},
      {"main-thread CPU until loaded, new / kept",
       fmt("%+.0f ms / %+.0f ms", median(first.main_cpu.differences()),
           median(later.main_cpu.differences())),
       "the bare window's"},
  };
  if (idle_runs > 0) {
    figures.push_back(
        {"PSS of the process tree, after load / after " + std::to_string(idle_seconds) + " s idle",
         ratio_text(idle_out.pss_after_load) + " / " + ratio_text(idle_out.pss_after_idle),
         "≤ 1.02×"});
    figures.push_back(
        {"idle CPU over " + std::to_string(idle_seconds) + " s, signed in / signed out",
         ratio_text(idle_in.tree_cpu) + " / " + ratio_text(idle_out.tree_cpu), "≤ 1.2×"});
    figures.push_back(
        {"  the next " + std::to_string(idle_seconds) + " s, signed in / signed out",
         ratio_text(idle_in.next_tree_cpu) + " / " + ratio_text(idle_out.next_tree_cpu), "≤ 1.2×"});
    figures.push_back(
        {"main-thread wake-ups in " + std::to_string(idle_seconds) + " s idle, signed out / in",
         fmt("%.0f (bare: %.0f) / ", median(idle_out.wakeups.program),
             median(idle_out.wakeups.bare)) +
             fmt("%.0f (bare: %.0f)", median(idle_in.wakeups.program),
                 median(idle_in.wakeups.bare)),
         "the Parts' own timers only"});
  }
  figures.push_back({"libraries loaded before main beyond the bare window's",
                     std::to_string(extra_libraries), "only what the first page needs"});
  figures.push_back(
      {"call audio conversion, instructions per captured frame", "capture_bench, below", "≤ 20"});
  figures.push_back({"tray refresh that changes nothing, agent.json present", "tray_bench, below",
                     "≤ 2 µs, no task when nothing changed"});
  std::printf("\nthe goals (paired ratios: median [middle half]); load average now %s",
              load_average().c_str());
  print_figures(figures);
  return 0;
}

}  // namespace
}  // namespace mirl::bench

int main(int argc, char** argv) {
  try {
    return mirl::bench::bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    return 1;
  }
}
