#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/run_events.hpp"
#include "app/startup.hpp"
#include "context/app_config.hpp"
#include "desktop/actions.hpp"
#include "desktop/commands.hpp"
#include "desktop/config.hpp"
#include "fake_shell.hpp"
#include "fixture_server.hpp"
#include "link/server.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/agent.hpp"
#include "services/call_state.hpp"
#include "services/child_lines.hpp"
#include "services/local.hpp"
#include "services/local_state.hpp"
#include "stderr_to_file.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path FIXTURE = fs::path(MIRL_SOURCE_DIR) / "tests/fixtures/server";

// Empty when the file can't be read, also partway: a process's /proc files go when it does.
std::string read(const fs::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::exception&) {
    return {};
  }
}

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A listening socket on 127.0.0.1 that holds its port until the object goes.
class TakenPort {
 public:
  explicit TakenPort(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0) {
      throw std::runtime_error("can't take the port");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

// Gone means no process, or one only waiting to be reaped by someone else.
bool process_gone(int pid) {
  if (!process_exists(pid)) return true;
  std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::uint16_t free_port_below_ephemeral() {
  static std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    auto port = static_cast<std::uint16_t>(pick(random));
    if (can_bind_loopback(port)) return port;
  }
}

struct LocalServerTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  runtime::Runtime runtime{2, 4};
  App app;
  testing::EnvScope env;
  fs::path data_folder = dir.path() / "data" / "this-computer";
  ServerFolders folders{dir.path() / "resource", data_folder / "runtime"};
  // Plays the main thread for the whole test, as the event loop would.
  std::optional<testing::MainThreadPlayer> main_thread;

  LocalServerTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    app.manage(std::make_shared<Server>());
    app.manage(std::make_shared<Call>());
    env.set("BUN_PATH", MIRL_BUN);
    env.set("HOME", (dir.path() / "home").string());
    for (const char* name :
         {"MIRL_SERVER_DIR", "MIRL_FIXTURE_MIGRATE_FAIL", "MIRL_FIXTURE_MIGRATE_FLOOD",
          "MIRL_FIXTURE_EXIT", "MIRL_FIXTURE_HEALTH", "MIRL_FIXTURE_HEALTH_AFTER",
          "MIRL_FIXTURE_NOISE", "MIRL_FIXTURE_GRANDCHILD"}) {
      env.set(name, std::nullopt);
    }
    env.set("MIRL_FIXTURE_HEALTH_DELAY_MS", "1000");
    fs::create_directories(dir.path() / "resource/server");
    for (const char* entry : {"package.json", "bun.lock", "apps"}) {
      fs::copy(FIXTURE / entry, dir.path() / "resource/server" / entry,
               fs::copy_options::recursive);
    }
    // A free port below the system's ephemeral range: parallel tests don't race for 47310,
    // and no other test's server, which takes a port of the system's choice, lands on it.
    Config config;
    config.local_port = free_port_below_ephemeral();
    save(config);
    main_thread.emplace(shell);
  }
  ~LocalServerTest() override {
    stop_this_computer(app);
    main_thread.reset();
    testing::shutdown_answering_main(shell, runtime);
  }

  void save(const Config& config) { ASSERT_TRUE(save_config(app, config)); }
  std::expected<void, std::string> use(std::string place = "this-computer") {
    auto task = use_server(app, std::move(place), folders);
    return runtime.block_on(std::move(task));
  }
  // A start on a thread of its own; a start cut off by the exit gives the exit's text.
  std::future<std::expected<void, std::string>> use_elsewhere() {
    return std::async(std::launch::async, [this]() -> std::expected<void, std::string> {
      try {
        return use();
      } catch (const std::exception& error) {
        return std::unexpected(error.what());
      }
    });
  }
  bool wait_for_window(std::string_view label) {
    for (int i = 0; i < 500; ++i) {
      if (shell.has_window(label)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // What the running server says it was started with.
  nlohmann::json server_env_seen(std::uint16_t port) {
    net::HttpClient client{std::chrono::milliseconds(5000)};
    auto reply = client.send(
        {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/__local/env"});
    if (!reply || reply->status != 200) return nullptr;
    return nlohmann::json::parse(reply->body_text());
  }
};

TEST_F(LocalServerTest, FirstStartInstallsMigratesStartsAndOpensMain) {
  Config config = load_config(app);
  config.server = "http://old.example";
  config.servers = {"http://older.example"};
  save(config);
  const std::uint16_t port = *config.local_port;

  ::testing::internal::CaptureStderr();
  auto used = use();
  ASSERT_TRUE(used) << used.error();

  // The installed copy, marked for this version with no line end.
  EXPECT_EQ(read(folders.runtime.value() / ".installed"), context::VERSION);
  EXPECT_TRUE(fs::is_directory(folders.runtime.value() / "node_modules"));
  EXPECT_TRUE(fs::is_regular_file(folders.runtime.value() / "apps/server/src/index.ts"));

  Config saved = load_config(app);
  EXPECT_EQ(saved.server, "this-computer");
  EXPECT_EQ(saved.local_port, port);
  EXPECT_EQ(saved.servers,
            (std::vector<std::string>{"http://old.example", "http://older.example"}));
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(current_server(app), address);
  ASSERT_TRUE(this_computer_running(app));

  auto key = app.state<Local>().key.get();
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{32}")));
  nlohmann::json seen = server_env_seen(port);
  ASSERT_TRUE(seen.is_object());
  const nlohmann::json expected_env = {
      {"MIRL_LOCAL_DB", (data_folder / "database").string()},
      {"MIRL_DATA_DIR", (data_folder / "files").string()},
      {"MIRL_LOCAL_KEY", *key},
      {"MIRL_LOCAL_NAME", user_name()},
      {"MIRL_URL", address},
      {"HOST", "127.0.0.1"},
      {"PORT", std::to_string(port)},
      {"PATH", child_path_env()},
  };
  EXPECT_EQ(seen["env"], expected_env);
  EXPECT_TRUE(seen["env"]["PATH"].get<std::string>().starts_with(
      (dir.path() / "home/.bun/bin").string() + ":"));
  EXPECT_EQ(seen["cwd"], (folders.runtime.value() / "apps/server").string());
  EXPECT_TRUE(fs::is_directory(data_folder / "files"));

  // The migrations ran first, with the same key, in the same folder.
  auto migrated = nlohmann::json::parse(read(data_folder / "database"), nullptr, false);
  ASSERT_TRUE(migrated.is_object()) << read(data_folder / "database");
  EXPECT_EQ(migrated["migrated"], true);
  EXPECT_EQ(migrated["runs"], 1);
  EXPECT_EQ(migrated["env"]["MIRL_LOCAL_KEY"], *key);
  EXPECT_EQ(migrated["cwd"], seen["cwd"]);

  ASSERT_TRUE(wait_for_window("main"));
  EXPECT_EQ(shell.window("main")->spec.url, address + "/api/auth/local?key=" + *key);
  std::this_thread::sleep_for(200ms);  // the log task writes as the lines come
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[mirl] this computer: listening\n"), std::string::npos) << logged;

  // Asked again while it runs: no new process, the same port and key.
  const int pid = seen["pid"].get<int>();
  ASSERT_TRUE(use());
  EXPECT_EQ(server_env_seen(port)["pid"], pid);
  EXPECT_EQ(app.state<Local>().key.get(), key);
  EXPECT_EQ(load_config(app).local_port, port);

  // The exit takes the server down with the program.
  on_run_event(app, RunEvent{RunEvent::Kind::exit, std::nullopt});
  EXPECT_FALSE(this_computer_running(app));
  // Ended off this thread: the exit doesn't wait for it.
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
  EXPECT_EQ(app.state<Local>().key.get(), key);  // never cleared
}

// The processes whose working folder is that folder.
int processes_in(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd == folder) ++count;
  }
  return count;
}

TEST_F(LocalServerTest, TwoStartsAtOnceMakeOneServer) {
  auto first = std::async(std::launch::async, [this] { return use(); });
  auto second = std::async(std::launch::async, [this] { return use(); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  const fs::path server_folder = folders.runtime.value() / "apps/server";
  EXPECT_EQ(processes_in(server_folder), 1);
  // One start did the work; the other found its server running.
  auto migrated = nlohmann::json::parse(read(data_folder / "database"), nullptr, false);
  EXPECT_EQ(migrated["runs"], 1) << migrated.dump();
  auto seen = server_env_seen(*load_config(app).local_port);
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["env"]["MIRL_LOCAL_KEY"], app.state<Local>().key.get().value_or(""));
  EXPECT_EQ(read(folders.runtime.value() / ".installed"), context::VERSION);
}

TEST_F(LocalServerTest, InstalledMarkerDecidesWhetherTheCopyIsRenewed) {
  ASSERT_TRUE(use());
  const fs::path runtime_folder = folders.runtime.value();
  struct Case {
    std::string marker;
    bool renewed;
    bool unreadable = false;  // a folder in the marker's place: its read fails
  };
  const std::vector<Case> cases = {
      {std::string(context::VERSION), false},
      {"0.0.11", true},
      {std::string(context::VERSION) + "\n", true},
      {"", true, true},
  };
  for (const Case& c : cases) {
    stop_this_computer(app);
    if (c.unreadable) {
      fs::remove(runtime_folder / ".installed");
      fs::create_directory(runtime_folder / ".installed");
    } else {
      write(runtime_folder / ".installed", c.marker);
    }
    write(runtime_folder / "left-behind.txt", "from before");
    auto used = use();
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(fs::exists(runtime_folder / "left-behind.txt"), !c.renewed) << c.marker;
    EXPECT_EQ(read(runtime_folder / ".installed"), context::VERSION);
    EXPECT_TRUE(fs::is_directory(runtime_folder / "node_modules"));
  }
}

TEST_F(LocalServerTest, FailuresBeforeTheServerRunsChangeNothing) {
  Config config = load_config(app);
  config.server = "http://old.example";
  save(config);
  const std::string before = read(*config_path(app));

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string text;
    std::string logged;
  };
  const fs::path empty_path = dir.path() / "empty-path";
  fs::create_directories(empty_path);
  const std::vector<Case> cases = {
      {"failing migration", [&] { env.set("MIRL_FIXTURE_MIGRATE_FAIL", "1"); },
       "Mirl couldn't prepare its database on this computer.",
       "[mirl] this computer: migrations failed: the fixture's migration failed on purpose\n"},
      {"failing install",
       [&] {
         fs::remove(folders.runtime.value() / ".installed");
         write(
             dir.path() / "resource/server/bun.lock",
             R"({ "lockfileVersion": 1, "workspaces": { "": { "name": "other" } }, "packages": {} })");
       },
       "Mirl couldn't download what it needs. Check the internet connection and try again.",
       "[mirl] this computer: install failed: "},
      {"no runtime folder", [&] { folders.runtime.reset(); }, "No data folder for Mirl", ""},
      {"no Bun",
       [&] {
         env.set("BUN_PATH", std::nullopt);
         env.set("PATH", empty_path.string());
       },
       "Mirl on this computer needs Bun. Install it from https://bun.sh, then try again.", ""},
      {"no server in the program", [&] { fs::remove_all(dir.path() / "resource/server"); },
       "Mirl's server isn't in this app. Reinstall Mirl and try again.", ""},
  };
  for (const Case& c : cases) {
    c.arrange();
    ::testing::internal::CaptureStderr();
    auto used = use();
    std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(used) << c.what;
    EXPECT_EQ(used.error(), c.text) << c.what;
    if (!c.logged.empty()) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    // A copy whose install failed isn't marked, so the next start redoes it.
    if (std::string_view(c.what) == "failing install") {
      EXPECT_FALSE(fs::exists(folders.runtime.value() / ".installed"));
    }
    EXPECT_FALSE(this_computer_running(app)) << c.what;
    EXPECT_FALSE(app.state<Local>().key.get()) << c.what;
    EXPECT_EQ(read(*config_path(app)), before) << c.what;
    EXPECT_EQ(current_server(app), std::nullopt) << c.what;
    EXPECT_FALSE(shell.has_window("main")) << c.what;
    // Back to a start that would work, for the next case.
    env.set("MIRL_FIXTURE_MIGRATE_FAIL", std::nullopt);
    env.set("BUN_PATH", MIRL_BUN);
    folders.runtime = data_folder / "runtime";
  }
}

TEST_F(LocalServerTest, ServerThatEndsWhileStartingIsReported) {
  env.set("MIRL_SERVER_DIR", (FIXTURE / "apps/server").string());
  env.set("MIRL_FIXTURE_EXIT", "1");
  auto used = use();
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error(), "Mirl stopped while starting on this computer.");
  EXPECT_FALSE(this_computer_running(app));
  EXPECT_TRUE(app.state<Local>().key.get());  // the start got as far as holding the process
  EXPECT_NE(load_config(app).server, "this-computer");
}

TEST_F(LocalServerTest, ServerThatNeverAnswersIsStoppedAfterItsAttempts) {
  env.set("MIRL_SERVER_DIR", (FIXTURE / "apps/server").string());
  env.set("MIRL_FIXTURE_HEALTH", "never");
  const std::uint16_t port = *load_config(app).local_port;
  std::optional<int> pid;
  std::jthread watch([&](std::stop_token stop) {
    while (!stop.stop_requested() && !pid) {
      auto seen = server_env_seen(port);
      if (seen.is_object()) pid = seen["pid"].get<int>();
      std::this_thread::sleep_for(50ms);
    }
  });
  auto used = use();
  watch.request_stop();
  watch.join();
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error(), "Mirl didn't start on this computer in time.");
  EXPECT_FALSE(this_computer_running(app));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(eventually([&] { return !process_exists(*pid); }));
  EXPECT_FALSE(fs::exists(data_folder / "runtime"));  // a ready folder is used as it is
}

TEST_F(LocalServerTest, ChangesMadeWhileStartingAreKept) {
  env.set("MIRL_SERVER_DIR", (FIXTURE / "apps/server").string());
  // Ready only once the change below is saved, however slow the machine is.
  const fs::path changed = dir.path() / "changed";
  env.set("MIRL_FIXTURE_HEALTH_AFTER", changed.string());
  Config config = load_config(app);
  config.server = "http://old.example";
  save(config);
  const std::uint16_t port = *config.local_port;

  auto start = use_elsewhere();
  // Once its server listens, the start has read desktop.json long ago.
  ASSERT_TRUE(eventually([&] { return server_env_seen(port).is_object(); }));
  Config meanwhile = load_config(app);
  meanwhile.onboarded = true;
  meanwhile.told_tray = true;
  meanwhile.cloud_workspaces = {{"acme", "Acme"}};
  meanwhile.open_workspace = "acme";
  save(meanwhile);
  std::ofstream(changed).put('\n');
  ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
  auto used = start.get();
  ASSERT_TRUE(used) << used.error();

  Config expected = meanwhile;
  expected.server = "this-computer";
  expected.servers = {"http://old.example"};
  expected.local_port = port;
  EXPECT_EQ(load_config(app), expected);
}

// An attempt whose request is never answered gives way to the next, and a second start
// waiting for its turn is not held by it.
TEST_F(LocalServerTest, AHealthRequestLeftUnansweredIsOneFailedAttempt) {
  env.set("MIRL_SERVER_DIR", (FIXTURE / "apps/server").string());
  env.set("MIRL_FIXTURE_HEALTH", "hang-first");
  env.set("MIRL_FIXTURE_HEALTH_DELAY_MS", "0");
  auto first = use_elsewhere();
  auto second = use_elsewhere();
  for (auto* start : {&first, &second}) {
    if (start->wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "a start still waits";
      stop_this_computer(app);  // its request then fails, and the start ends
    }
    auto used = start->get();
    EXPECT_TRUE(used) << used.error();
  }
  EXPECT_EQ(load_config(app).server, "this-computer");
}

TEST_F(LocalServerTest, TheExitEndsAnInstallThatHangs) {
  // Bun's install never ends, and has started a process of its own.
  const fs::path pids = dir.path() / "install-pids";
  const fs::path bun = dir.path() / "bun-install-hangs";
  write(bun, "#!/bin/sh\nif [ \"$1\" = install ]; then\n  sleep 600 &\n  echo \"$$ $!\" > '" +
                 pids.string() + "'\n  wait\nfi\nexec '" MIRL_BUN "' \"$@\"\n");
  fs::permissions(bun, fs::perms::owner_all);
  env.set("BUN_PATH", bun.string());

  auto start = use_elsewhere();
  int install = 0;
  int started = 0;
  ASSERT_TRUE(eventually([&] {
    std::istringstream(read(pids)) >> install >> started;
    return started > 0;
  }));
  runtime.shutdown();  // as the program's exit does
  const bool ended = eventually([&] { return process_gone(install) && process_gone(started); });
  if (!ended) {
    for (int pid : {install, started}) ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(ended);
  ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(start.get());
  EXPECT_FALSE(fs::exists(folders.runtime.value() / ".installed"));
}

// A number of the process's memory from /proc/self/status ("VmHWM", "VmRSS"), in KiB.
long memory_kib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(name) + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Starts the peak of resident memory again from here (Linux's clear_refs); false when it can't.
bool reset_memory_peak() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  return static_cast<bool>(clear_refs << "5" << std::flush);
}

// This process's child running the migrations, if any.
int parent_of(const std::string& pid) {
  std::string stat = read("/proc/" + pid + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  int parent = 0;
  std::istringstream(stat.substr(close + 4)) >> parent;  // after ") S "
  return parent;
}

// The migration this test started: a child of this process, or of the keeper it runs under.
int migration_pid() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int parent = parent_of(name);
    if (parent == 0 ||
        read(entry.path() / "cmdline").find("src/db/migrate.ts") == std::string::npos)
      continue;
    // Under its keeper, whose command line names the migration too.
    if (parent_of(std::to_string(parent)) == ::getpid()) return std::stoi(name);
  }
  return 0;
}

// How many bytes the process has written so far.
long long bytes_written(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("wchar:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// A migration that writes hundreds of MiB to standard error and then fails: memory stays
// flat, and its failure line holds the last lines it wrote, after how many were left out.
TEST_F(LocalServerTest, AFailedStepThatWroteAFloodLogsItsLastLines) {
  env.set("MIRL_SERVER_DIR", (FIXTURE / "apps/server").string());
  env.set("MIRL_FIXTURE_MIGRATE_FAIL", "1");
  constexpr long long flood_mib = 200;
  env.set("MIRL_FIXTURE_MIGRATE_FLOOD", std::to_string(flood_mib));
  const long long lines_written = flood_mib * 16384;
  const fs::path log_file = dir.path() / "stderr.log";
  const bool peak_reset = reset_memory_peak();
  const long before = memory_kib("VmRSS");
  std::expected<void, std::string> used;
  {
    testing::StderrToFile redirect(log_file);
    used = use();
  }
  const long peak = memory_kib("VmHWM");
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error(), "Mirl couldn't prepare its database on this computer.");
  if (peak_reset) {
    EXPECT_LT(peak - before, 48 * 1024) << "KiB more at the peak: the output was held in memory";
  }

  const std::string logged = read(log_file);
  const std::string head = "[mirl] this computer: migrations failed: (";
  const auto at = logged.find(head);
  ASSERT_NE(at, std::string::npos) << logged.substr(0, 2000);
  std::istringstream text(logged.substr(at + head.size()));
  long long left_out = 0;
  std::string line;
  text >> left_out;
  std::getline(text, line);
  EXPECT_EQ(line, " earlier lines left out)");
  // Then the lines that followed, each whole, in order and a log line of its own, up to the
  // last one written.
  const std::string start = "[mirl] this computer: ";
  auto next_line = [&] {
    if (!std::getline(text, line)) return false;
    EXPECT_TRUE(line.starts_with(start)) << line;
    if (line.starts_with(start)) line.erase(0, start.size());
    return true;
  };
  long long expected = left_out;
  std::size_t kept_bytes = 0;
  while (next_line() && line.starts_with("flood ")) {
    EXPECT_EQ(line.size(), 63u);
    EXPECT_TRUE(line.starts_with("flood " + std::to_string(expected) + " ")) << line;
    kept_bytes += line.size() + 1;
    ++expected;
  }
  EXPECT_EQ(expected, lines_written);
  EXPECT_GT(expected - left_out, 100) << "hardly any lines kept";
  EXPECT_LE(kept_bytes, STEP_ERROR_TAIL_BYTES);
  EXPECT_EQ(line, "the fixture's migration failed on purpose");
  // The output's own last line end adds no empty line.
  EXPECT_FALSE(std::getline(text, line) && line == start) << "an empty line after the last";
  EXPECT_FALSE(this_computer_running(app));
}

// A migration that writes to standard error for ever is waited for as any other; memory stays
// flat, and the program's exit ends it.
TEST_F(LocalServerTest, AStepThatWritesForEverIsEndedByTheExit) {
  env.set("MIRL_SERVER_DIR", (FIXTURE / "apps/server").string());
  env.set("MIRL_FIXTURE_MIGRATE_FLOOD", "endless");
  const bool peak_reset = reset_memory_peak();
  const long before = memory_kib("VmRSS");
  std::optional<std::future<std::expected<void, std::string>>> start;
  int pid = 0;
  {
    testing::StderrToFile redirect(dir.path() / "stderr.log");
    start = use_elsewhere();
    ASSERT_TRUE(eventually([&] { return (pid = migration_pid()) > 0; }));
    // Bounded: the reader keeps up at any pace this machine has.
    EXPECT_TRUE(eventually([&] { return bytes_written(pid) > 300LL * 1024 * 1024; }, 120s))
        << bytes_written(pid) << " bytes written";
    const long peak = memory_kib("VmHWM");
    if (peak_reset) {
      EXPECT_LT(peak - before, 48 * 1024) << "KiB more at the peak: the output was held";
    }
    EXPECT_EQ(start->wait_for(0s), std::future_status::timeout) << "the step didn't run on";
    runtime.shutdown();  // as the program's exit does
    const bool gone = eventually([&] { return process_gone(pid); });
    if (!gone) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone);
    ASSERT_EQ(start->wait_for(30s), std::future_status::ready);
  }
  EXPECT_FALSE(start->get());
  EXPECT_FALSE(this_computer_running(app));
}

TEST_F(LocalServerTest, StoppingTheServerEndsWhatItStarted) {
  env.set("MIRL_SERVER_DIR", (FIXTURE / "apps/server").string());
  env.set("MIRL_FIXTURE_HEALTH_DELAY_MS", "0");
  const fs::path pid_file = dir.path() / "grandchild-pid";
  env.set("MIRL_FIXTURE_GRANDCHILD", pid_file.string());
  auto used = use();
  ASSERT_TRUE(used) << used.error();
  int grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    std::istringstream(read(pid_file)) >> grandchild;
    return grandchild > 0;
  }));
  EXPECT_FALSE(process_gone(grandchild));
  stop_this_computer(app);
  const bool gone = eventually([&] { return process_gone(grandchild); });
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone);
}

// A progress bar drawn with CR and a line that isn't UTF-8 come before "listening".
TEST_F(LocalServerTest, LongAndBrokenLinesDontStopTheLog) {
  env.set("MIRL_SERVER_DIR", (FIXTURE / "apps/server").string());
  env.set("MIRL_FIXTURE_HEALTH_DELAY_MS", "0");
  env.set("MIRL_FIXTURE_NOISE", "1");
  const fs::path log_file = dir.path() / "stderr.log";
  std::string logged;
  {
    testing::StderrToFile redirect(log_file);
    auto used = use();
    ASSERT_TRUE(used) << used.error();
    // The log task writes as the lines come.
    EXPECT_TRUE(eventually([&] {
      logged = read(log_file);
      return logged.find("this computer: listening\n") != std::string::npos;
    }));
  }
  const std::string prefix = "[mirl] this computer: ";
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = logged.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = logged.substr(at, end - at);
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
  }
  auto has = [&](std::string_view wanted) {
    return std::ranges::find(lines, wanted) != lines.end();
  };
  EXPECT_TRUE(has("listening")) << logged.substr(0, 2000);
  EXPECT_TRUE(has("bad \xEF\xBF\xBD\xEF\xBF\xBD line"));
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& line) {
                                    return line.find("isn't UTF-8") != std::string::npos;
                                  }),
            1);
  // A progress bar's carriage returns show as U+FFFD: no terminal acts on them.
  const std::string replacement = "\xEF\xBF\xBD";
  auto bar = std::ranges::find_if(lines, [&](const std::string& line) {
    return line.starts_with(replacement + "downloading 0%");
  });
  ASSERT_NE(bar, lines.end());
  std::string read_line;
  for (std::size_t at = 0; at < bar->size();) {
    const bool replaced = bar->compare(at, replacement.size(), replacement) == 0;
    read_line += replaced ? '\r' : (*bar)[at];
    at += replaced ? replacement.size() : 1;
  }
  EXPECT_EQ(read_line.size(), CHILD_LINE_LIMIT);
  EXPECT_EQ(logged.find('\r'), std::string::npos);
}

TEST_F(LocalServerTest, TakenSavedPortGivesWayToAFreeOne) {
  TakenPort taken;
  Config config = load_config(app);
  config.local_port = taken.port();
  save(config);
  env.set("MIRL_SERVER_DIR", (FIXTURE / "apps/server").string());
  env.set("MIRL_FIXTURE_HEALTH_DELAY_MS", "0");
  auto used = use();
  ASSERT_TRUE(used) << used.error();
  auto port = load_config(app).local_port;
  ASSERT_TRUE(port);
  EXPECT_NE(*port, taken.port());
  EXPECT_TRUE(*port >= 47310 && *port <= 47359) << *port;
  EXPECT_EQ(current_server(app), "http://127.0.0.1:" + std::to_string(*port));
  EXPECT_EQ(server_env_seen(*port)["env"]["PORT"], std::to_string(*port));
}

TEST_F(LocalServerTest, AnotherPlaceIsOnlyChosen) {
  testing::FixtureServer fixture;
  auto used = use(fixture.origin());
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(current_server(app), fixture.origin());
  EXPECT_EQ(load_config(app).server, fixture.origin());
  EXPECT_FALSE(this_computer_running(app));
  EXPECT_FALSE(app.state<Local>().key.get());
  EXPECT_FALSE(fs::exists(data_folder));
}

TEST_F(LocalServerTest, PlaceSwitchGoesOnlyToListedPlaces) {
  testing::FixtureServer fixture;
  Config config = load_config(app);
  config.server = fixture.origin();
  save(config);
  MainWindowContext context{
      .app = &app, .server = fixture.origin(), .start_origin = fixture.origin()};

  // Not a listed place as written: nothing is asked of anyone.
  EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://place?to=" + fixture.origin() + "/"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fixture.requests().empty());
  EXPECT_EQ(current_server(app), std::nullopt);

  EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://place?to=" + fixture.origin()));
  for (int i = 0; i < 500 && current_server(app) != fixture.origin(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(current_server(app), fixture.origin());
  auto requests = fixture.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/health");
}

TEST_F(LocalServerTest, CallersReportFailuresTheirOwnWay) {
  env.set("BUN_PATH", std::nullopt);
  env.set("PATH", (dir.path() / "nothing").string());
  const std::string no_bun =
      "Mirl on this computer needs Bun. Install it from https://bun.sh, then try again.";

  // The command rejects with the text.
  std::promise<std::expected<nlohmann::json, std::string>> answer;
  CommandCall call{.name = "use_this_computer",
                   .args = nlohmann::json::object(),
                   .reply = [&answer](auto result) { answer.set_value(std::move(result)); }};
  ASSERT_TRUE(invoke_handler(app, std::move(call)));
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get(), std::unexpected(no_bun));

  // The switch tells window main.
  ASSERT_TRUE(shell.build_window({.label = "main", .url = "http://a.example"}));
  ::testing::internal::CaptureStderr();
  runtime.block_on(switch_server(app, "this-computer"));
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[mirl] switch: " + no_bun + "\n"), std::string::npos) << logged;
  const std::string script =
      "window.dispatchEvent(new CustomEvent(\"mirl-desktop-error\", { detail: " +
      nlohmann::json(no_bun).dump() + " }))";
  bool dispatched = false;
  for (int i = 0; i < 500 && !dispatched; ++i) {
    auto scripts = shell.window("main")->scripts;
    dispatched = std::ranges::find(scripts, script) != scripts.end();
    if (!dispatched) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dispatched);

  // The start at launch logs it and opens the connect window.
  ::testing::internal::CaptureStderr();
  runtime.block_on(start_local_at_launch(app));
  logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[mirl] this computer: " + no_bun + "\n"), std::string::npos) << logged;
  ASSERT_TRUE(wait_for_window("connect"));
  EXPECT_EQ(shell.window("connect")->spec.title, "Welcome to Mirl");
  EXPECT_EQ(shell.window("connect")->spec.inner_size, (Size{820, 640}));
}

}  // namespace
}  // namespace mirl
