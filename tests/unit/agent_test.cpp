/*
 * Tests the lending agent service. The first tests cover its pure helpers: the status text, the
 * exit status text, the user name, the child's PATH and the search for Bun, each given an injected
 * environment. The fixture tests use an App on a FakeShell to check how agent output lines set the
 * connected flag, fill the log and update the screen state, and how they reach the lend window
 * through main-thread tasks. They also check how start, stop and quitting deal with a child
 * process. The children are forked processes that only pause, and gone() confirms they were killed
 * and reaped.
 */
#include "services/agent.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "fake_shell.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/call.hpp"
#include "services/call_state.hpp"
#include "services/screen_state.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

// std::less<> lets the map be searched with the string_view name without building a string.
platform::EnvReader reader(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// Builds a record with folders named "0" to "n-1", the given screen flag, and a token only when
// paired.
AgentFile with(std::size_t folders, bool screen, bool paired = true) {
  AgentFile file;
  if (paired) file.token = "t";
  for (std::size_t i = 0; i < folders; ++i) file.folders.push_back({.path = std::to_string(i)});
  file.screen.on = screen;
  return file;
}

// Unpaired is always "Not lent". Paired but not running gives "Lending is off" when something is
// lent, otherwise "Paired, nothing lent". Running but not connected gives "Connecting…". When
// connected, the text names the folders, in singular or plural, and the screen.
TEST(LendStatusText, FollowsItsTable) {
  struct Case {
    AgentFile file;
    bool running, connected;
    std::string expected;
  };
  const Case cases[] = {
      {with(2, true, false), true, true, "Not lent"},
      {with(1, false), false, false, "Lending is off"},
      {with(0, true), false, true, "Lending is off"},
      {with(0, false), false, false, "Paired, nothing lent"},
      {with(3, true), true, false, "Connecting\u2026"},
      {with(0, false), true, false, "Connecting\u2026"},
      {with(1, false), true, true, "Lending 1 folder"},
      {with(2, false), true, true, "Lending 2 folders"},
      {with(3, true), true, true, "Lending 3 folders and the screen"},
      {with(0, true), true, true, "Lending the screen"},
      {with(0, false), true, true, "Connected, nothing lent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lend_status_text_for(c.file, c.running, c.connected), c.expected) << c.expected;
  }
}

TEST(ExitStatusText, NamesTheCodeOrTheSignal) {
  // The argument is a wait status: the exit code sits in bits 8 to 15, so 1 << 8 gives code 1, and
  // a status equal to a bare signal number means the process was killed by that signal.
  EXPECT_EQ(exit_status_text(1 << 8), "exit code: 1");
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(255 << 8), "exit code: 255");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9");
  EXPECT_EQ(exit_status_text(SIGTERM), "signal: 15");
}

TEST(UserName, UserThenUsernameThenYou) {
  EXPECT_EQ(user_name_for(reader({{"USER", "ann"}, {"USERNAME", "bob"}})), "ann");
  EXPECT_EQ(user_name_for(reader({{"USERNAME", "bob"}})), "bob");
  // An empty USER is taken as it is rather than skipped. A USER that isn't valid UTF-8 falls
  // through to USERNAME, and with neither variable the name is "You".
  EXPECT_EQ(user_name_for(reader({{"USER", ""}, {"USERNAME", "bob"}})), "");
  EXPECT_EQ(user_name_for(reader({{"USER", "a\xff"}, {"USERNAME", "bob"}})), "bob");
  EXPECT_EQ(user_name_for(reader({})), "You");
}

TEST(ChildPathEnv, PutsTheUsersBunFolderFirst) {
  const fs::path home = "/home/ann";
  // The home's .bun/bin goes first, joined with the platform separator; without a PATH the
  // fallback list /usr/bin:/bin:/usr/sbin:/sbin follows it.
  EXPECT_EQ(child_path_env_for(platform::LINUX, reader({{"PATH", "/usr/bin:/opt/x"}}), home),
            "/home/ann/.bun/bin:/usr/bin:/opt/x");
  EXPECT_EQ(child_path_env_for(platform::LINUX, reader({}), home),
            "/home/ann/.bun/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  // A folder holding the separator can't be joined: the PATH goes unchanged.
  EXPECT_EQ(child_path_env_for(platform::LINUX, reader({{"PATH", "/usr/bin"}}), "/home/a:b"),
            "/usr/bin");
  // Windows: quotes go on splitting, a folder with ";" is quoted, one with a quote fails.
  EXPECT_EQ(child_path_env_for(platform::WINDOWS, reader({{"PATH", "C:\\a;\"C:\\b;c\""}}),
                               "C:\\Users\\ann"),
            "C:\\Users\\ann/.bun/bin;C:\\a;\"C:\\b;c\"");
  // A home containing a quote can't be added, so with no PATH set the result is the fallback list
  // exactly as written.
  EXPECT_EQ(child_path_env_for(platform::WINDOWS, reader({}), "C:\\Users\\a\"b"),
            "/usr/bin:/bin:/usr/sbin:/sbin");
}

// The search order is BUN_PATH if it names a file, then the resource folder's bun/bun, then the
// profile's .bun/bin/bun, then each PATH entry in order. Folders named bun never count, and with
// nothing found the result is nullopt.
TEST(FindBun, TakesTheFirstExistingFileInOrder) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  auto make = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!";
  };
  const fs::path named = root / "named" / "bun";
  const fs::path resource = root / "res";
  const fs::path profile = root / "home";
  const fs::path on_path = root / "p2" / "bun";
  make(on_path);
  fs::create_directories(root / "p1" / "bun");  // a folder of that name doesn't count
  const Env path = {{"PATH", (root / "p1").string() + ":" + (root / "p2").string()}};
  auto find = [&](Env env) {
    return find_bun_for(platform::LINUX, reader(std::move(env)), resource, profile);
  };
  EXPECT_EQ(find(path), on_path);
  make(profile / ".bun" / "bin" / "bun");
  EXPECT_EQ(find(path), profile / ".bun" / "bin" / "bun");
  make(resource / "bun" / "bun");
  EXPECT_EQ(find(path), resource / "bun" / "bun");
  Env with_named = path;
  with_named["BUN_PATH"] = named.string();  // missing: skipped
  EXPECT_EQ(find(with_named), resource / "bun" / "bun");
  with_named["BUN_PATH"] = root.string();  // a folder: skipped
  EXPECT_EQ(find(with_named), resource / "bun" / "bun");
  make(named);
  with_named["BUN_PATH"] = named.string();
  EXPECT_EQ(find(with_named), named);
  EXPECT_EQ(find_bun_for(platform::LINUX, reader({}), std::nullopt, root / "nobody"), std::nullopt);
}

struct AgentTest : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv env{"HOME", home.path().string()};
  testing::FakeShell shell{home.path()};
  runtime::Runtime runtime{1, 1};
  App app;

  AgentTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
  }
  ~AgentTest() override { testing::shutdown_answering_main(shell, runtime); }

  std::deque<std::string> log() { return app.state<Agent>().log.get(); }
  bool connected() { return app.state<Agent>().connected.get(); }
  // Runs the main thread's tasks until none waits for its turn.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      shell.run_posted();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while ((app.state<Agent>().shown.pending() || app.state<Screen>().shown.pending()) &&
             std::chrono::steady_clock::now() < deadline);
    shell.run_posted();
  }
  // Killed and reaped: no process, not even one waiting to be reaped.
  static bool gone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Signal 0 only checks that the process exists. A zombie still exists, so this becomes false
    // only once the child has been reaped.
    while (::kill(pid, 0) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(AgentTest, ConnectionLinesSetTheFlagByTheirStart) {
  struct Case {
    const char* line;
    bool before, after;
  };
  // Only lines starting exactly with "Connected to" set the flag. Lines starting with
  // "Disconnected" or "The server doesn't know" clear it, any other line leaves it as it was, and
  // every line is logged.
  const Case cases[] = {
      {"Connected to http://homebox", false, true},
      {"Connected to", false, true},
      {"Now Connected to x", false, false},
      {" Connected to x", false, false},
      {"connected to x", false, false},
      {"Disconnected", true, false},
      {"Disconnected from the server, retrying", true, false},
      {"The server doesn't know this computer", true, false},
      {"The server doesn't know", true, false},
      {"Working", true, true},
      {"Working", false, false},
  };
  for (const auto& c : cases) {
    app.state<Agent>().connected.set(c.before);
    on_agent_output(app, c.line);
    EXPECT_EQ(connected(), c.after) << c.line;
    EXPECT_EQ(log().back(), c.line);
  }
}

TEST_F(AgentTest, ScreenLinesGoToScreenLendingUnlogged) {
  // "@screen" followed by a space and JSON becomes the screen state and is not logged.
  on_agent_output(app, R"(@screen {"state":"acting","bot":"Ada"})");
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(app.state<Screen>().state.get(), (nlohmann::json{{"state", "acting"}, {"bot", "Ada"}}));
  // Without its blank it is an ordinary line.
  on_agent_output(app, "@screen");
  EXPECT_EQ(log(), std::deque<std::string>{"@screen"});
  on_agent_output(app, "@screens {}");
  EXPECT_EQ(log().back(), "@screens {}");
}

TEST_F(AgentTest, TheLogKeepsTheLast200AndTheStatusTheLast30) {
  // After 201 lines the first one has been dropped; the status shows the last 30, from 201 - 30 +
  // 1 = 172 up to 201.
  for (int i = 1; i <= 201; ++i) on_agent_output(app, "line " + std::to_string(i));
  auto lines = log();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 201");
  auto status = agent_status_json(app);
  ASSERT_EQ(status["log"].size(), 30u);
  EXPECT_EQ(status["log"].front(), "line 172");
  EXPECT_EQ(status["log"].back(), "line 201");
}

TEST_F(AgentTest, LinesReachTheLendWindowWhenOpen) {
  on_agent_output(app, "before");
  settle();
  ASSERT_TRUE(shell.build_window({.label = "lend"}));
  // The payload is the line as a JSON string; the line written before the window existed is not
  // replayed.
  on_agent_output(app, "Connected to \"x\"");
  settle();
  auto events = shell.window("lend")->events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "agent-log");
  EXPECT_EQ(events[0].second, R"("Connected to \"x\"")");
}

// However fast lines come, the main thread gets one task at a time, each telling the lend
// window of the newest line; the log keeps its 200 lines.
TEST_F(AgentTest, AFloodOfLinesHandsTheMainThreadOneTaskAtATime) {
  ASSERT_TRUE(shell.build_window({.label = "lend"}));
  // From another thread, as the agent's pipe readers run.
  auto flood = [this](int from, int to) {
    // The thread is joined before run_posted, so every line has been handed over before the main
    // thread runs anything.
    std::thread([&] {
      for (int i = from; i <= to; ++i) on_agent_output(app, "line " + std::to_string(i));
    }).join();
  };
  flood(1, 5000);
  // Five thousand lines produced exactly one task.
  EXPECT_EQ(shell.run_posted(), 1);
  flood(5001, 10000);
  EXPECT_EQ(shell.run_posted(), 0) << "the next task waits for its turn";
  settle();
  auto events = shell.window("lend")->events;
  ASSERT_FALSE(events.empty());
  // All 10000 lines reach the lend window in at most three events, the last of them carrying the
  // newest line.
  EXPECT_LE(events.size(), 3u);
  EXPECT_EQ(events.back().second, R"("line 10000")");
  EXPECT_EQ(log().size(), 200u);
  EXPECT_EQ(log().back(), "line 10000");
}

TEST_F(AgentTest, StopWithoutAnAgentStillResetsTheFlagAndTheScreen) {
  app.state<Agent>().connected.set(true);
  app.state<Screen>().state.set({{"state", "acting"}});
  stop_agent(app);
  EXPECT_FALSE(connected());
  EXPECT_EQ(app.state<Screen>().state.get(), (nlohmann::json{{"state", "idle"}}));
}

TEST_F(AgentTest, StartWithoutATokenStopsTheAgentAndSucceeds) {
  // The child waits in pause until a signal ends it and never returns into the test.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  app.state<Agent>().child.set(platform::ChildProcess(child));
  // With no token in the file, start stops the running child, empties the slot and succeeds.
  ASSERT_TRUE(start_agent(app));
  EXPECT_FALSE(app.state<Agent>().child.with([](auto& c) { return c.has_value(); }));
  EXPECT_TRUE(gone(child));  // killed and reaped
}

TEST_F(AgentTest, QuittingFromTheTrayStopsTheAgent) {
  app.manage(std::make_shared<Call>());
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  app.state<Agent>().child.set(platform::ChildProcess(child));
  app.state<Agent>().connected.set(true);
  // Quitting waits at most 1 ms for uploads, then exits with code 0, kills the child and resets
  // the connected flag and the screen state.
  runtime.block_on(quit_after_uploads(app, std::chrono::milliseconds(1)));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_TRUE(gone(child));  // killed and reaped
  EXPECT_FALSE(connected());
  EXPECT_EQ(app.state<Screen>().state.get(), (nlohmann::json{{"state", "idle"}}));
}

TEST_F(AgentTest, StartFailsWithTheRulesTexts) {
  ASSERT_TRUE(save_agent_file({.token = "t"}));
  // BUN_PATH is unset and PATH holds only the temporary home, so no Bun is found for the first
  // attempt.
  testing::ScopedEnv no_bun{"BUN_PATH", std::nullopt};
  testing::ScopedEnv no_path{"PATH", home.path().string()};
  testing::ScopedEnv entry{"MIRL_AGENT_ENTRY", (home.path() / "index.ts").string()};
  auto started = start_agent(app);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Lending needs Bun on this computer. Install it from https://bun.sh, then try again.");

  // With a Bun that can be found but an empty entry, the start fails with its general prefix, and
  // no child is kept.
  testing::ScopedEnv bun{"BUN_PATH", MIRL_BUN};
  testing::ScopedEnv no_folder{"MIRL_AGENT_ENTRY", ""};
  started = start_agent(app);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Couldn't start lending: ")) << started.error();
  EXPECT_FALSE(app.state<Agent>().child.with([](auto& c) { return c.has_value(); }));
}

TEST_F(AgentTest, StatusReportsTheFileAndTheAgent) {
  ASSERT_TRUE(save_agent_file({.server = "http://homebox",
                               .token = "t",
                               .device_id = "d",
                               .folders = {{.path = "/a", .can_change = true}},
                               .screen = {.on = true, .bots = {"b"}}}));
  on_agent_output(app, "hello");
  auto status = agent_status_json(app);
  // The status joins the saved record with the agent's live state: paired, server and folders come
  // from the file, while running, connected and the log come from the agent.
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["server"], "http://homebox");
  EXPECT_EQ(status["folders"], nlohmann::json::parse(R"([{"path":"/a","canChange":true}])"));
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["summary"], "Lending is off");
  EXPECT_EQ(status["log"], nlohmann::json::array({"hello"}));
  EXPECT_EQ(status["device"], "computer");
  EXPECT_TRUE(status["computer"].is_string());
  EXPECT_TRUE(status["signedInServer"].is_null());
  EXPECT_EQ(status["screen"], nlohmann::json::parse(R"({"on":true,"bots":["b"],"deviceId":"d",
                                                       "permissions":{},"shown":null})"));
  // After an empty record is saved, the status shows unpaired, a null server and a null screen
  // deviceId.
  ASSERT_TRUE(save_agent_file({}));
  status = agent_status_json(app);
  EXPECT_EQ(status["paired"], false);
  EXPECT_TRUE(status["server"].is_null());
  EXPECT_EQ(status["summary"], "Not lent");
  EXPECT_TRUE(status["screen"]["deviceId"].is_null());
}

}  // namespace
}  // namespace mirl
