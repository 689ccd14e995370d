// Start-up and exit of the real program, beside a bare web engine window.
//
// Both load the same small page of the fixture server in a named profile on disk, first in a
// new profile, then in one an earlier start left. The page reports its own load event to the
// server, so "loaded" is the same moment for both: the figure is from just before the process
// is started to the server receiving that report (one clock, the system's). The two are
// started alternately, one at a time, and medians are printed with their ratio. Then the
// memory of each after the load has settled, and the exit on SIGTERM, idle and with a request
// hung on the server.
//
// Usage: startup_bench [--runs N] [--exit-runs N]. Needs a display (`make bench` gives it one
// through Xvfb when there is none). Never part of the tests: nothing here is asserted.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_devtools.hpp"
#include "bench_process.hpp"
#include "fixture_server.hpp"
#include "temp_dir.hpp"

namespace mirl::bench {
namespace {

using namespace std::chrono_literals;

constexpr auto LOAD_LIMIT = 60s;
constexpr auto SETTLE = 2s;
constexpr auto EXIT_LIMIT = 30s;
constexpr std::string_view REPORT_PATH = "/__bench/loaded";

// The page both load. Its load event tells the server, with the time the engine took from
// navigation start (performance.now()).
const std::string PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Start-up bench</title></head>"
    "<body><h1>Start-up bench</h1><p>A small page that says when it has loaded.</p><script>"
    "addEventListener('load', () => { fetch('/__bench/loaded?in_page=' + "
    "performance.now().toFixed(1), {cache: 'no-store'}); });"
    "</script></body></html>";

enum class Kind { program, bare };

const char* name_of(Kind kind) { return kind == Kind::program ? "program" : "bare window"; }

struct Run {
  double load_ms = 0;     // process start to the server receiving the load report
  double in_page_ms = 0;  // navigation start to the load event, by the page's own clock
  Memory tree;
  Memory main;
  std::optional<double> exit_ms;
  std::map<std::string, Memory> libraries;
  int page_loads = 0;  // requests for the page: one, or the figure holds more than one load
};

struct Samples {
  std::vector<double> load, in_page, tree_pss, tree_anonymous, tree_rss, main_rss, exit;
  void add(const Run& run) {
    load.push_back(run.load_ms);
    in_page.push_back(run.in_page_ms);
    tree_pss.push_back(run.tree.pss_kib / 1024.0);
    tree_anonymous.push_back(run.tree.anonymous_kib / 1024.0);
    tree_rss.push_back(run.tree.rss_kib / 1024.0);
    main_rss.push_back(run.main.rss_kib / 1024.0);
    if (run.exit_ms) exit.push_back(*run.exit_ms);
  }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string spread(const std::vector<double>& values) {
  if (values.empty()) return "-";
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.0f–%.0f", *low, *high);
  return text;
}

double epoch_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

class Bench {
 public:
  void prepare_page() {
    fixture_.reset();
    fixture_.script({{"method", "GET"},
                     {"path", "/"},
                     {"body", PAGE},
                     {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}});
    fixture_.script({{"path", std::string(REPORT_PATH) + "*"}, {"status", 204}});
  }

  // One start to the page loaded, the memory once it has settled, and the exit on SIGTERM.
  std::expected<Run, std::string> start_once(Kind kind, const std::filesystem::path& root) {
    prepare_page();
    auto env = base_environment(root);
    if (kind == Kind::program) env.push_back("MIRL_SERVER=127.0.0.1:" + port());
    const auto log = root / (std::string(kind == Kind::program ? "program" : "bare") + ".log");
    std::vector<std::string> args;
    if (kind == Kind::bare) args = {fixture_.origin() + "/", (root / "bare-webview").string()};

    Run run;
    const auto started_at = std::chrono::system_clock::now();
    Started started(kind == Kind::program ? MIRL_PROGRAM : MIRL_BARE_WINDOW, args, env, log);
    const auto deadline = std::chrono::steady_clock::now() + LOAD_LIMIT;
    for (;;) {
      if (auto report = find_request(REPORT_PATH)) {
        run.load_ms = (*report)["time"].get<double>() - epoch_ms(started_at);
        const auto path = (*report)["path"].get<std::string>();
        const auto at = path.find("in_page=");
        if (at != std::string::npos) run.in_page_ms = std::atof(path.c_str() + at + 8);
        break;
      }
      if (!started.running()) return failed(kind, "ended before its page loaded", log);
      if (std::chrono::steady_clock::now() > deadline) {
        return failed(kind, "did not load its page within 60 s", log);
      }
      std::this_thread::sleep_for(50ms);
    }

    std::this_thread::sleep_for(SETTLE);
    run.page_loads = count_requests("/");
    run.tree = tree_memory(started.pid());
    run.main = process_memory(started.pid());
    run.libraries = library_memory(started.pid());
    if (auto took = started.end_with(SIGTERM, EXIT_LIMIT)) run.exit_ms = took->count();
    started.kill_all();
    return run;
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

 private:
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

  std::optional<nlohmann::json> find_request(std::string_view path_prefix) {
    for (auto& request : fixture_.requests()) {
      if (request.value("path", "").starts_with(path_prefix)) return request;
    }
    return std::nullopt;
  }

  bool wait_for(Started& started, std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && started.running()) {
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

  testing::FixtureServer fixture_;
};

// `text` padded with blanks to `width` columns (printf pads bytes, and labels hold arrows).
std::string padded(std::string text, std::size_t width) {
  std::size_t columns = 0;
  for (unsigned char c : text) columns += (c & 0xC0) != 0x80;
  if (columns < width) text.append(width - columns, ' ');
  return text;
}

void print_row(const char* what, const std::vector<double>& program,
               const std::vector<double>& bare, const char* unit) {
  const double a = median(program);
  const double b = median(bare);
  std::printf("  %s %8.0f %-3s %8.0f %-3s %6.2f×   (%s | %s)\n", padded(what, 44).c_str(), a, unit,
              b, unit, b > 0 ? a / b : 0.0, spread(program).c_str(), spread(bare).c_str());
}

void print_mode(const char* title, const Samples& program, const Samples& bare) {
  std::printf("\n%s\n  %44s %12s %12s %7s    (%s)\n", title, "", "program", "bare window", "ratio",
              "range: program | bare");
  print_row("start → page loaded", program.load, bare.load, "ms");
  print_row("  of it, navigation → load event", program.in_page, bare.in_page, "ms");
  print_row("memory after load: PSS, all processes", program.tree_pss, bare.tree_pss, "MiB");
  print_row("memory after load: anonymous, all processes", program.tree_anonymous,
            bare.tree_anonymous, "MiB");
  print_row("memory after load: RSS, all processes", program.tree_rss, bare.tree_rss, "MiB");
  print_row("memory after load: RSS, main process", program.main_rss, bare.main_rss, "MiB");
  print_row("exit on SIGTERM, nothing in flight", program.exit, bare.exit, "ms");
}

// The libraries the program's main process maps and the bare window's doesn't.
void print_libraries(const std::map<std::string, Memory>& program,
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
      "\nlibraries only the program's main process maps: %zu, %.1f MiB RSS, %.1f MiB PSS, "
      "%.1f MiB private dirty\n",
      extra.size(), total.rss_kib / 1024.0, total.pss_kib / 1024.0, total.dirty_kib / 1024.0);
  for (const auto& [name, memory] : extra) {
    std::printf("  %-32s %6.0f KiB RSS %6.0f KiB private dirty\n", name.c_str(),
                static_cast<double>(memory.rss_kib), static_cast<double>(memory.dirty_kib));
  }
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int bench_main(int argc, char** argv) {
  int runs = 9;
  int exit_runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--exit-runs") exit_runs = std::max(0, std::atoi(argv[i + 1]));
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "startup_bench: no DISPLAY; run it under scripts/with-display.sh\n");
    return 2;
  }
  // What the caller's environment might set would change one side only.
  for (const char* name : {"MIRL_SERVER", "QTWEBENGINE_REMOTE_DEBUGGING"}) ::unsetenv(name);
  // Orphaned helpers of the web engine come to the bench, which reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::printf("start-up of %s beside %s\n%d runs of each, alternating; %u cores, load %s\n",
              MIRL_PROGRAM, MIRL_BARE_WINDOW, runs, std::thread::hardware_concurrency(),
              load_average().c_str());
  std::fflush(stdout);

  Bench bench;
  testing::TempDir kept_program;
  testing::TempDir kept_bare;
  Samples first_program, first_bare, later_program, later_bare;
  std::map<std::string, Memory> program_libraries, bare_libraries;

  auto measure = [&](Kind kind, const std::filesystem::path& root, Samples* into) -> bool {
    auto run = bench.start_once(kind, root);
    if (!run) {
      std::fprintf(stderr, "startup_bench: %s\n", run.error().c_str());
      return false;
    }
    if (run->page_loads != 1) {
      std::fprintf(stderr, "startup_bench: the %s asked for the page %d times\n", name_of(kind),
                   run->page_loads);
    }
    if (into != nullptr) into->add(*run);
    (kind == Kind::program ? program_libraries : bare_libraries) = run->libraries;
    return true;
  };
  // Unmeasured: fills the page cache and leaves a profile behind for the later starts.
  if (!measure(Kind::program, kept_program.path(), nullptr) ||
      !measure(Kind::bare, kept_bare.path(), nullptr)) {
    return 1;
  }
  for (int round = 0; round < runs; ++round) {
    std::vector<Kind> order{Kind::program, Kind::bare};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    for (Kind kind : order) {
      testing::TempDir fresh;
      const bool is_program = kind == Kind::program;
      if (!measure(kind, fresh.path(), is_program ? &first_program : &first_bare)) return 1;
      if (!measure(kind, is_program ? kept_program.path() : kept_bare.path(),
                   is_program ? &later_program : &later_bare)) {
        return 1;
      }
    }
    std::fprintf(stderr, "startup_bench: round %d of %d done\n", round + 1, runs);
  }
  print_mode("first start (a new profile)", first_program, first_bare);
  print_mode("later start (the profile of an earlier start)", later_program, later_bare);
  std::printf(
      "\nPSS splits library pages with every other program that maps them, so it moves with what "
      "else runs;\nanonymous memory and RSS don't.\n");
  print_libraries(program_libraries, bare_libraries);
  std::fflush(stdout);

  std::vector<double> exits;
  for (int i = 0; i < exit_runs; ++i) {
    testing::TempDir fresh;
    auto took = bench.exit_with_request_in_flight(fresh.path());
    if (!took) {
      std::fprintf(stderr, "startup_bench: %s\n", took.error().c_str());
      return 1;
    }
    exits.push_back(*took);
  }
  if (!exits.empty()) {
    std::printf("\nexit on SIGTERM with the health check hung on the server: %.0f ms median (",
                median(exits));
    for (std::size_t i = 0; i < exits.size(); ++i) {
      std::printf("%s%.0f", i ? ", " : "", exits[i]);
    }
    std::printf(" ms)\n");
  }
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
