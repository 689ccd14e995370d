// Lending against the real fixtures: the agent stand-in run by Bun with real pipes, and the
// fixture server for pairing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/kcmp.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "fake_shell.hpp"
#include "fixture_server.hpp"
#include "link/server.hpp"
#include "platform/child_process.hpp"
#include "platform/spawn.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/agent.hpp"
#include "services/child_lines.hpp"
#include "services/pairing.hpp"
#include "services/screen.hpp"
#include "services/screen_state.hpp"
#include "signed_in.hpp"
#include "stderr_to_file.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string AGENT_ENTRY = MIRL_SOURCE_DIR "/tests/fixtures/agent/index.ts";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The process's state letter (R, S, T, Z, …); none once it is gone.
std::optional<char> process_state(pid_t pid) {
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), {});
  } catch (const std::exception&) {
    return std::nullopt;  // it went while its file was read
  }
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// Gone means no process, or one that is only waiting to be reaped by someone else.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const auto state = process_state(pid);
  return !state || *state == 'Z';
}

pid_t parent_of(pid_t pid) {
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), {});
  } catch (const std::exception&) {
    return -1;  // it went while its file was read
  }
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every process whose /proc folder meets the test, as `pkill` picks them.
std::vector<pid_t> processes_where(const std::function<bool(pid_t, const fs::path&)>& test) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (test(pid, entry.path())) found.push_back(pid);
  }
  return found;
}

boost::asio::awaitable<void> into(boost::asio::awaitable<std::expected<json, std::string>> task,
                                  std::promise<std::expected<json, std::string>> out) {
  auto result = co_await std::move(task);
  out.set_value(std::move(result));
}

boost::asio::awaitable<std::expected<json, std::string>> as_status(
    boost::asio::awaitable<std::expected<void, std::string>> task) {
  auto result = co_await std::move(task);
  if (!result) co_return std::unexpected(result.error());
  co_return json(nullptr);
}

struct LendingTest : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  testing::ScopedEnv bun_env{"BUN_PATH", MIRL_BUN};
  testing::ScopedEnv entry_env{"MIRL_AGENT_ENTRY", AGENT_ENTRY};
  testing::ScopedEnv report_env{"MIRL_AGENT_REPORT", (home.path() / "report.json").string()};
  testing::ScopedEnv script_env{"MIRL_AGENT_SCRIPT", std::nullopt};
  testing::FakeShell shell{home.path()};
  testing::FixtureServer fixture;
  runtime::Runtime runtime{2, 4};
  App app;
  std::optional<testing::MainThreadPlayer> main_thread;

  LendingTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    testing::sign_in(app, shell, fixture.origin(), std::chrono::milliseconds(5000));
    main_thread.emplace(shell);
  }
  ~LendingTest() override {
    stop_agent(app);
    main_thread.reset();
    testing::shutdown_answering_main(shell, runtime);
  }

  void script(const json& steps) { ::setenv("MIRL_AGENT_SCRIPT", steps.dump().c_str(), 1); }
  void pair_by_hand(AgentFile file = {}) {
    file.server = fixture.origin();
    file.token = "agent-token";
    file.device_id = "device-1";
    ASSERT_TRUE(save_agent_file(file));
  }
  std::deque<std::string> log() { return app.state<Agent>().log.get(); }
  bool has_line(std::string_view line) {
    auto lines = log();
    return std::ranges::find(lines, line) != lines.end();
  }
  bool running() {
    return app.state<Agent>().child.with([](auto& c) { return c.has_value(); });
  }
  pid_t agent_pid() {
    return app.state<Agent>().child.with([](auto& c) { return c ? c->pid() : -1; });
  }
  json report() {
    json seen;
    EXPECT_TRUE(eventually([&] {
      seen = json::parse(read_file(home.path() / "report.json"), nullptr, false);
      return seen.is_object();
    }));
    return seen;
  }
  std::expected<json, std::string> run(boost::asio::awaitable<std::expected<json, std::string>> t) {
    std::promise<std::expected<json, std::string>> result;
    auto done = result.get_future();
    boost::asio::co_spawn(runtime.io(), into(std::move(t), std::move(result)),
                          boost::asio::detached);
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the task didn't end";
      return std::unexpected("timeout");
    }
    return done.get();
  }
};

TEST_F(LendingTest, TheAgentRunsUnderBunAndReportsItsConnection) {
  pair_by_hand({.folders = {{"/srv/docs", true}}});
  ASSERT_TRUE(start_agent(app));
  ASSERT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return app.state<Agent>().connected.get(); }));
  EXPECT_EQ(lend_status_text(app), "Lending 1 folder");
  EXPECT_TRUE(has_line("Connected to " + fixture.origin()));

  json seen = report();
  EXPECT_EQ(seen["argv"], json::array({AGENT_ENTRY, "run"}));
  EXPECT_EQ(seen["cwd"], fs::path(AGENT_ENTRY).parent_path().string());
  EXPECT_EQ(seen["parent"], std::to_string(::getpid()));
  EXPECT_TRUE(seen["path"].get<std::string>().starts_with((home.path() / ".bun/bin:").string()))
      << seen["path"];
  // Under the keeper that the handle holds.
  EXPECT_EQ(parent_of(seen["pid"].get<pid_t>()), agent_pid());

  const pid_t pid = agent_pid();
  stop_agent(app);
  EXPECT_FALSE(running());
  EXPECT_FALSE(app.state<Agent>().connected.get());
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_TRUE(eventually([&] { return process_gone(seen["pid"].get<pid_t>()); }));
  EXPECT_EQ(lend_status_text(app), "Lending is off");
}

TEST_F(LendingTest, OutputLinesAreCleanedBoundedAndHandedOn) {
  pair_by_hand();
  script(json::array({
      {{"raw", "Connected to here\r\n"}},
      {{"long", 100000}},
      {{"raw", "ab\xC3\xA9"}},  // the cut of a long line must not split a character
      {{"raw", std::string(CHILD_LINE_LIMIT - 5, 'y') + "\xC3\xA9" + "tail\n"}},
      {{"err", "a line on standard error"}},
      {{"raw", "Disconnected\r\n"}},
      {{"sleep_ms", 200}},
      {{"hex", "c3 28 0a"}},  // not UTF-8: shown with U+FFFD, and the reading goes on
      {{"hex", "41 ff 0d 0a"}},
      {{"out", R"(@screen {"state":"acting","bot":"Ada"})"}},
      {{"out", "Connected to later"}},
      {{"hang", true}},
  }));
  const fs::path err_file = home.path() / "stderr.log";
  {
    testing::StderrToFile redirect(err_file);
    ASSERT_TRUE(start_agent(app));
    ASSERT_TRUE(eventually([&] { return has_line("Connected to later"); }));
    ASSERT_TRUE(eventually([&] { return has_line("a line on standard error"); }));
  }
  EXPECT_TRUE(has_line("Connected to here"));
  EXPECT_TRUE(has_line("Disconnected"));
  EXPECT_TRUE(has_line("\xEF\xBF\xBD("));
  EXPECT_TRUE(has_line("A\xEF\xBF\xBD"));
  EXPECT_TRUE(app.state<Agent>().connected.get());
  EXPECT_EQ(app.state<Screen>().state.get(), (json{{"state", "acting"}, {"bot", "Ada"}}));
  for (const auto& line : log()) {
    EXPECT_LE(line.size(), CHILD_LINE_LIMIT);
    EXPECT_FALSE(line.starts_with("@screen")) << line;
    EXPECT_NE(line.back(), '\r');
  }
  EXPECT_TRUE(has_line(std::string(CHILD_LINE_LIMIT, 'x')));
  // The limit falls inside the second "é": its first byte goes with the rest of the line.
  EXPECT_TRUE(has_line("ab\xC3\xA9" + std::string(CHILD_LINE_LIMIT - 5, 'y')));
  // Told once for the pipe, however many such lines come.
  const std::string logged = read_file(err_file);
  const std::string notice = "[mirl] lending: the agent wrote a line that isn't UTF-8";
  EXPECT_NE(logged.find(notice), std::string::npos) << logged;
  EXPECT_EQ(logged.find(notice), logged.rfind(notice)) << logged;
  EXPECT_TRUE(running());
}

// What the agent starts (a bot's command) ends with it: when it is stopped, and when it
// ends by itself.
TEST_F(LendingTest, WhatTheAgentStartedEndsWithIt) {
  pair_by_hand();
  struct Case {
    const char* what;
    json script;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"stopped", json::array({{{"grandchild", true}}, {{"hang", true}}}),
       [this] { stop_agent(app); }},
      {"ended by itself", json::array({{{"grandchild", true}}, {{"sleep_ms", 300}}, {{"exit", 0}}}),
       [this] {
         EXPECT_TRUE(eventually([&] { return has_line("Lending stopped (exit code: 0)."); }));
       }},
  };
  for (const Case& c : cases) {
    script(c.script);
    ASSERT_TRUE(start_agent(app)) << c.what;
    pid_t grandchild = 0;
    ASSERT_TRUE(eventually([&] {
      for (const auto& line : log()) {
        if (line.starts_with("grandchild ")) grandchild = std::stoi(line.substr(11));
      }
      return grandchild > 0;
    })) << c.what;
    EXPECT_FALSE(process_gone(grandchild)) << c.what;
    c.end();
    const bool gone = eventually([&] { return process_gone(grandchild); });
    if (!gone) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(gone) << c.what;
    stop_agent(app);
    app.state<Agent>().log.with([](auto& lines) { lines.clear(); });
  }
}

// Descendants that left the agent's process group (setsid) or lost their parent end with it
// too, and what one of them writes on the agent's pipes once the agent is gone goes nowhere:
// no screen state, no log line.
TEST_F(LendingTest, EveryDescendantEndsWithTheAgentAndItsPipesGoQuiet) {
  pair_by_hand();
  // Starts an orphan, then waits for the agent ($1) to end and speaks on its pipes.
  const std::string detached =
      "(sleep 600 & echo \"orphan $!\"); while kill -0 $1 2>/dev/null; do sleep 0.02; done; "
      "while :; do echo '@screen {\"state\":\"watching\"}'; echo 'after the agent'; "
      "sleep 0.02; done";
  struct Case {
    const char* what;
    json script;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"stopped", json::array({{{"grandchild", true}}, {{"detached", detached}}, {{"hang", true}}}),
       [this] { stop_agent(app); }},
      {"ended by itself",
       json::array(
           {{{"grandchild", true}}, {{"detached", detached}}, {{"sleep_ms", 500}}, {{"exit", 0}}}),
       [this] {
         EXPECT_TRUE(eventually([&] { return has_line("Lending stopped (exit code: 0)."); }));
       }},
  };
  for (const Case& c : cases) {
    script(c.script);
    ASSERT_TRUE(start_agent(app)) << c.what;
    std::map<std::string, pid_t> pids;
    ASSERT_TRUE(eventually([&] {
      for (const auto& line : log()) {
        for (const char* kind : {"grandchild", "detached", "orphan"}) {
          if (line.starts_with(std::string(kind) + " ")) {
            pids[kind] = std::stoi(line.substr(std::strlen(kind) + 1));
          }
        }
      }
      return pids.size() == 3;
    })) << c.what;
    for (const auto& [kind, pid] : pids) EXPECT_FALSE(process_gone(pid)) << c.what << ": " << kind;
    EXPECT_NE(::getsid(pids["detached"]), ::getsid(report()["pid"].get<pid_t>()));
    c.end();
    for (const auto& [kind, pid] : pids) {
      const bool gone = eventually([&] { return process_gone(pid); });
      if (!gone) ::kill(pid, SIGKILL);
      EXPECT_TRUE(gone) << c.what << ": " << kind;
    }
    // Time for anything still on its way through the pipes.
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(app.state<Screen>().state.get(), json({{"state", "watching"}})) << c.what;
    EXPECT_FALSE(has_line("after the agent")) << c.what;
    stop_agent(app);
    app.state<Agent>().log.with([](auto& lines) { lines.clear(); });
  }
}

TEST_F(LendingTest, ALastLineWithoutLineEndAndTheExitAreLogged) {
  pair_by_hand();
  script(json::array({{{"raw", "Connected to x\r\nlast words"}}, {{"exit", 3}}}));
  ASSERT_TRUE(start_agent(app));
  ASSERT_TRUE(eventually([&] { return has_line("Lending stopped (exit code: 3)."); }));
  EXPECT_TRUE(has_line("last words"));
  EXPECT_FALSE(running());
  EXPECT_FALSE(app.state<Agent>().connected.get());
  EXPECT_EQ(agent_status_json(app)["running"], false);
}

TEST_F(LendingTest, AnAgentKilledFromOutsideIsNoticed) {
  pair_by_hand();
  ASSERT_TRUE(start_agent(app));
  ASSERT_TRUE(eventually([&] { return app.state<Agent>().connected.get(); }));
  ASSERT_TRUE(shell.build_window({.label = "lend"}));
  ::kill(report()["pid"].get<pid_t>(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return has_line("Lending stopped (signal: 9)."); }));
  EXPECT_FALSE(running());
  EXPECT_FALSE(app.state<Agent>().connected.get());
  EXPECT_EQ(lend_status_text(app), "Paired, nothing lent");
  ASSERT_TRUE(eventually([&] {
    auto events = shell.window("lend")->events;
    return !events.empty() && events.back().second == R"("Lending stopped (signal: 9).")";
  }));
}

TEST_F(LendingTest, StartingAgainReplacesTheRunningAgent) {
  pair_by_hand();
  ASSERT_TRUE(start_agent(app));
  const pid_t first = agent_pid();
  ASSERT_TRUE(start_agent(app));
  EXPECT_NE(agent_pid(), first);
  EXPECT_TRUE(eventually([&] { return process_gone(first); }));
  // The old watcher ends quietly: the agent it would report was stopped, not ended.
  std::this_thread::sleep_for(2500ms);
  for (const auto& line : log()) EXPECT_FALSE(line.starts_with("Lending stopped")) << line;
}

// The agent's end, told by its keeper, takes the screen state with it and is logged after
// the agent's own last line.
TEST_F(LendingTest, AnAgentThatEndsTakesItsScreenStateWithIt) {
  pair_by_hand();
  script(json::array({{{"out", "Connected to x"}},
                      {{"out", R"(@screen {"state":"acting","bot":"Ada"})"}},
                      {{"sleep_ms", 500}},
                      {{"out", "last words"}},
                      {{"exit", 0}}}));
  ASSERT_TRUE(start_agent(app));
  auto pill_visible = [&] {
    auto pill = shell.window("screen-pill");
    return pill && pill->visible;
  };
  ASSERT_TRUE(eventually(pill_visible));
  ASSERT_TRUE(eventually([&] { return has_line("Lending stopped (exit code: 0)."); }));
  EXPECT_EQ(app.state<Screen>().state.get(), json::parse(R"({"state":"idle"})"));
  EXPECT_TRUE(eventually([&] { return !pill_visible(); }));
  auto lines = log();
  auto stopped = std::ranges::find(lines, "Lending stopped (exit code: 0).");
  ASSERT_NE(stopped, lines.begin());
  EXPECT_EQ(*std::prev(stopped), "last words");
  EXPECT_FALSE(running());
  EXPECT_FALSE(app.state<Agent>().connected.get());
}

// What something the agent left behind writes on its pipes once the agent is gone is not
// taken as the agent's: no screen state, nothing logged after its end.
TEST_F(LendingTest, WhatALeftoverWritesAfterTheAgentsEndIsNotActedOn) {
  pair_by_hand();
  const std::string ghost =
      "import os, sys, time\n"
      "parent = os.getppid()\n"
      "while os.getppid() == parent: time.sleep(0.001)\n"
      "end = time.time() + 6\n"
      "while time.time() < end:\n"
      "  sys.stdout.write('@screen {\"state\":\"acting\",\"bot\":\"Ghost\"}\\nghost line\\n')\n"
      "  sys.stdout.flush()\n"
      "  time.sleep(0.01)\n";
  script(json::array({{{"out", "Connected to x"}},
                      {{"out", R"(@screen {"state":"acting","bot":"Ada"})"}},
                      {{"spawn", {"python3", "-c", ghost}}},
                      {{"sleep_ms", 800}},
                      {{"out", "last words"}},
                      {{"exit", 0}}}));
  ASSERT_TRUE(start_agent(app));
  pid_t leftover = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : log()) {
      if (line.starts_with("spawned ")) leftover = std::stoi(line.substr(8));
    }
    return leftover > 0;
  }));
  ASSERT_TRUE(eventually([&] { return has_line("Lending stopped (exit code: 0)."); }));
  const json idle = json::parse(R"({"state":"idle"})");
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(app.state<Screen>().state.get(), idle);
    ASSERT_EQ(log().back(), "Lending stopped (exit code: 0).");
    std::this_thread::sleep_for(20ms);
  }
  const bool gone = eventually([&] { return process_gone(leftover); });
  if (!gone) ::kill(leftover, SIGKILL);
  EXPECT_TRUE(gone);
}

// The end of a run that was found ended is told only while no stop or new run came since:
// a new agent's connection and screen state stay as it set them.
TEST_F(LendingTest, AnAgentsEndLeavesANewerRunAlone) {
  Agent& agent = app.state<Agent>();
  const json acting = json::parse(R"({"state":"acting","bot":"Ada"})");
  const json idle = json::parse(R"({"state":"idle"})");
  for (bool replaced : {false, true}) {
    const std::uint64_t ended = agent.runs.open();
    const std::uint64_t current = replaced ? agent.runs.open() : ended;
    agent.connected.set(true);
    apply_screen_state(app, acting.dump());
    const int status = replaced ? SIGKILL : 3 << 8;
    const std::string told =
        replaced ? "Lending stopped (signal: 9)." : "Lending stopped (exit code: 3).";
    end_agent_run(app, ended, status);
    EXPECT_EQ(agent.connected.get(), replaced) << replaced;
    EXPECT_EQ(app.state<Screen>().state.get(), replaced ? acting : idle) << replaced;
    EXPECT_EQ(has_line(told), !replaced) << replaced;
    EXPECT_EQ(agent.runs.is_current(current), replaced) << replaced;
  }
}

TEST_F(LendingTest, PairingRepliesGiveTheirTexts) {
  const std::string link = fixture.origin() + "/pair/code-1";
  struct Case {
    json rule;
    std::string error;
  };
  const Case cases[] = {
      {{{"status", 400}, {"json", {{"error", "That code has expired"}}}}, "That code has expired"},
      {{{"status", 404}, {"body", "not here"}}, "Pairing failed"},
      {{{"status", 500}, {"json", {{"error", 5}}}}, "Pairing failed"},
      {{{"status", 200}, {"json", {{"ok", true}}}}, "Pairing failed"},
      {{{"status", 200}, {"json", {{"token", 7}}}}, "Pairing failed"},
      {{{"status", 200}, {"body", "{\"token\": \"t\""}}, "Pairing failed"},
      {{{"close", true}}, "Can't reach Mirl: "},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["method"] = "POST";
    rule["path"] = "/api/agent/pair";
    rule["times"] = 1;
    fixture.script(rule);
    auto result = run(as_status(pair_with_link(app, link)));
    ASSERT_FALSE(result) << c.rule;
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_EQ(load_agent_file(), AgentFile{});
  }
  EXPECT_FALSE(running());
}

TEST_F(LendingTest, PairingSavesTheCredentialAndStartsTheAgent) {
  ASSERT_TRUE(save_agent_file({.folders = {{"/kept", false}}, .screen = {.on = true}}));
  // The link's server need not be the current one; it is kept in normalised form.
  const std::string link = "HTTP://localhost:" + fixture.origin().substr(17) + "/pair/c%20d";
  fixture.script({{"method", "POST"},
                  {"path", "/api/agent/pair"},
                  {"times", 1},
                  {"json", {{"token", "tk-1"}}}});
  auto result = run(as_status(pair_with_link(app, link)));
  ASSERT_TRUE(result) << result.error();
  AgentFile file = load_agent_file();
  EXPECT_EQ(file.server, "http://localhost:" + fixture.origin().substr(17));
  EXPECT_EQ(file.token, "tk-1");
  EXPECT_EQ(file.device_id, std::nullopt);
  EXPECT_EQ(file.folders, (std::vector<LentFolder>{{"/kept", false}}));
  EXPECT_TRUE(file.screen.on);
  EXPECT_TRUE(running());

  auto requests = fixture.requests();
  ASSERT_FALSE(requests.empty());
  const json& pair = requests.back();
  EXPECT_EQ(pair["path"], "/api/agent/pair");
  EXPECT_EQ(json::parse(pair["body"].get<std::string>()), (json{{"code", "c%20d"}}));
  EXPECT_FALSE(pair["headers"].contains("cookie"));
  EXPECT_FALSE(pair["headers"].contains("origin"));
}

TEST_F(LendingTest, EnsurePairedPairsOnceWithTheCurrentServer) {
  pair_by_hand();
  AgentFile other = load_agent_file();
  other.server = "http://elsewhere.example";
  other.folders = {{"/lent-to-elsewhere", true}};
  other.screen = {.on = true, .bots = {"b"}};
  ASSERT_TRUE(save_agent_file(other));

  auto result = run(as_status(ensure_paired(app)));
  ASSERT_TRUE(result) << result.error();
  AgentFile file = load_agent_file();
  EXPECT_EQ(file.server, fixture.origin());
  EXPECT_EQ(file.device_id, "device-1");
  EXPECT_TRUE(file.token && file.token->starts_with("agent-"));
  EXPECT_TRUE(file.folders.empty());
  EXPECT_EQ(file.screen, (ScreenLend{.on = true, .bots = {"b"}}));
  auto posts = [&] {
    int count = 0;
    for (const auto& r : fixture.requests()) count += r["method"] == "POST";
    return count;
  };
  EXPECT_EQ(posts(), 2);  // the link, then the pairing

  // Paired with this server (a trailing "/" makes no difference): nothing is sent.
  file.server = fixture.origin() + "/";
  ASSERT_TRUE(save_agent_file(file));
  result = run(as_status(ensure_paired(app)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(posts(), 2);
}

TEST_F(LendingTest, PairCommandAnswersTheStatus) {
  auto status = run(agent_pair(app));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["paired"], true);
  EXPECT_EQ((*status)["server"], fixture.origin());
  EXPECT_EQ((*status)["running"], true);

  fixture.script({{"method", "POST"}, {"path", "/api/devices"}, {"json", {{"link", 1}}}});
  status = run(agent_pair(app));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "The server didn't make a pairing code");

  status = run(agent_pair_link(app, " \n\t" + fixture.origin() + "/pair/x \r\n"));
  ASSERT_TRUE(status) << status.error();
}

TEST_F(LendingTest, LendActionPairsAsksForAFolderAndTellsThePage) {
  shell.queue_folder_answer(std::optional<fs::path>("/home/ann/Project"));
  std::promise<void> finished;
  auto done = finished.get_future();
  auto task = [](App& app, std::promise<void> finished) -> boost::asio::awaitable<void> {
    auto request = lend_request(app);
    co_await std::move(request);
    finished.set_value();
  };
  boost::asio::co_spawn(runtime.io(), task(app, std::move(finished)), boost::asio::detached);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return !shell.window("main")->scripts.empty(); }));
  const std::string script = shell.window("main")->scripts.back();
  EXPECT_NE(script.find(R"(detail: {"deviceId":"device-1","path":"/home/ann/Project"})"),
            std::string::npos)
      << script;
  EXPECT_EQ(shell.folder_pickers().at(0).first, "Choose a folder for this project");
  EXPECT_EQ(load_agent_file().folders, (std::vector<LentFolder>{{"/home/ann/Project", true}}));
  EXPECT_TRUE(running());
  ASSERT_TRUE(eventually([&] { return lend_status_text(app) == "Lending 1 folder"; }));
}

// A child outlives nothing: not the thread that started it, not the program.
TEST(ChildLifetime, AChildOutlivesTheThreadThatAskedForIt) {
  std::expected<platform::ChildProcess, std::string> child = std::unexpected("not started");
  std::thread([&child] {
    child = platform::start_child({.program = "/bin/sleep",
                                   .args = {"30"},
                                   .working_dir = "/",
                                   .environment = platform::environment_with({})});
  }).join();
  ASSERT_TRUE(child) << child.error();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(child->try_wait()) << "the child ended with the thread";
  const pid_t pid = child->pid();
  child->kill();
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

TEST(ChildLifetime, StartFailsWithTheSystemsText) {
  auto child = platform::start_child({.program = "/nonexistent/bun",
                                      .args = {},
                                      .working_dir = "/",
                                      .environment = platform::environment_with({})});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory");
}

// Run in a process of its own by the test below: starts the agent stand-in and waits to be
// killed.
TEST(ChildLifetime, HelperStartsAnAgentAndWaits) {
  const char* report = std::getenv("MIRL_TEST_PDEATH_REPORT");
  if (!report) GTEST_SKIP() << "run by ChildLifetime.AKilledProgramTakesItsAgentAlong";
  auto child = platform::start_child(
      {.program = MIRL_BUN,
       .args = {AGENT_ENTRY, "run"},
       .working_dir = fs::path(AGENT_ENTRY).parent_path(),
       .environment = platform::environment_with(
           {{"MIRL_AGENT_REPORT", report}, {"MIRL_AGENT_SCRIPT", R"([{"hang":true}])"}})});
  ASSERT_TRUE(child);
  for (;;) ::pause();
}

TEST(ChildLifetime, AKilledProgramTakesItsAgentAlong) {
  testing::TempDir dir;
  const fs::path report = dir.path() / "report.json";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::setenv("MIRL_TEST_PDEATH_REPORT", report.c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=ChildLifetime.HelperStartsAnAgentAndWaits",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(helper, 0);
  json seen;
  const bool reported = eventually([&] {
    seen = json::parse(read_file(report), nullptr, false);
    return seen.is_object();
  });
  if (!reported) ::kill(helper, SIGKILL);
  ASSERT_TRUE(reported);
  const pid_t agent = seen["pid"].get<pid_t>();
  // Its parent is the keeper the helper started.
  EXPECT_EQ(parent_of(seen["ppid"].get<pid_t>()), helper);
  EXPECT_FALSE(process_gone(agent));
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(agent); }));
  if (!process_gone(agent)) ::kill(agent, SIGKILL);
}

// Everything a child started goes with it, in its group or not, its parent alive or not:
// when its handle kills it, when it ended by itself, and when the program holding it is
// killed.
// A shell running `script` under its keeper, in this process's environment.
std::expected<platform::ChildProcess, std::string> start_shell(const std::string& script) {
  return platform::start_child({.program = "/bin/sh",
                                .args = {"-c", script},
                                .working_dir = "/",
                                .environment = platform::environment_with({})});
}

TEST(ChildLifetime, EveryDescendantEndsWithTheChild) {
  testing::TempDir dir;
  enum class End { killed, by_itself };
  for (End end : {End::killed, End::by_itself}) {
    const fs::path pids = dir.path() / (end == End::killed ? "killed" : "ended");
    const std::string to = " >> '" + pids.string() + "'";
    const std::string script = "sleep 600 & echo $!" + to + "; setsid sleep 600 & echo $!" + to +
                               "; sh -c 'sleep 600 & echo $!" + to + "'; " +
                               (end == End::by_itself ? "exit 0" : "wait");
    auto child = start_shell(script);
    ASSERT_TRUE(child) << child.error();
    std::vector<pid_t> started;
    ASSERT_TRUE(eventually([&] {
      std::istringstream in(read_file(pids));
      started.assign(std::istream_iterator<pid_t>(in), {});
      return started.size() == 3;
    }));
    // One that ends by itself takes them with it at once; one that is stopped still has them.
    if (end == End::killed) {
      for (pid_t pid : started) EXPECT_FALSE(process_gone(pid));
    }
    if (end == End::by_itself) {
      std::optional<int> status;
      ASSERT_TRUE(eventually([&] { return (status = child->try_wait()).has_value(); }));
      EXPECT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), 0);
    } else {
      child->kill();
    }
    for (pid_t pid : started) {
      const bool gone = eventually([&] { return process_gone(pid); });
      if (!gone) ::kill(pid, SIGKILL);
      EXPECT_TRUE(gone) << (end == End::killed ? "killed" : "ended by itself") << ": " << pid;
    }
  }
}

// The child's exit status is its own, not its keeper's.
TEST(ChildLifetime, TheStatusIsTheChilds) {
  struct Case {
    std::string script;
    bool signalled;
    int value;
  };
  const Case cases[] = {{"exit 0", false, 0},
                        {"exit 3", false, 3},
                        {"kill -9 $$", true, 9},
                        {"kill -TERM $$", true, SIGTERM}};
  for (const auto& c : cases) {
    auto child = start_shell(c.script);
    ASSERT_TRUE(child) << child.error();
    std::optional<int> status;
    ASSERT_TRUE(eventually([&] { return (status = child->try_wait()).has_value(); })) << c.script;
    EXPECT_EQ(WIFSIGNALED(*status), c.signalled) << c.script;
    EXPECT_EQ(c.signalled ? WTERMSIG(*status) : WEXITSTATUS(*status), c.value) << c.script;
  }
}

// A stop hands the child over to be reaped elsewhere: the caller goes on while it still runs,
// and once it ends it is reaped, leaving no zombie.
TEST(ChildLifetime, AStopDoesNotWaitForTheChild) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);  // a child that doesn't end when told, as one stuck in the kernel
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ASSERT_GT(pid, 0);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  auto stopping = std::async(std::launch::async, [pid] { platform::ChildProcess(pid).kill(); });
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "the stop waited for the child";
  EXPECT_FALSE(process_gone(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "never reaped";
}

// What a child started goes with it: when its handle kills it, and when it ended by itself.
TEST(ChildLifetime, TheChildsProcessGroupEndsWithIt) {
  testing::TempDir dir;
  for (bool ends_by_itself : {false, true}) {
    const fs::path pids = dir.path() / (ends_by_itself ? "ended" : "killed");
    const std::string script =
        "sleep 600 & echo $$ $! > '" + pids.string() + "'; " + (ends_by_itself ? "exit 0" : "wait");
    auto child = start_shell(script);
    ASSERT_TRUE(child) << child.error();
    pid_t shell = 0;
    pid_t grandchild = 0;
    ASSERT_TRUE(eventually([&] {
      std::istringstream(read_file(pids)) >> shell >> grandchild;
      return grandchild > 0;
    }));
    // The child leads its group and its session, apart from its keeper's. A child that ended
    // by itself may already have taken its group with it.
    if (!ends_by_itself) {
      EXPECT_EQ(::getpgid(grandchild), shell);
      EXPECT_EQ(::getsid(grandchild), shell);
      EXPECT_NE(::getpgid(child->pid()), shell);
      EXPECT_EQ(::getsid(child->pid()), ::getsid(0));
    }
    if (ends_by_itself) {
      std::optional<int> status;
      ASSERT_TRUE(eventually([&] { return (status = child->try_wait()).has_value(); }));
      EXPECT_TRUE(WIFEXITED(*status));
    } else {
      child->kill();
    }
    const bool gone = eventually([&] { return process_gone(grandchild); });
    if (!gone) ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(gone) << (ends_by_itself ? "ended by itself" : "killed");
  }
}

// What the child's tree sends to its own process group, as scripts do to clean up after
// themselves, reaches neither the keeper nor what left the group: the keeper tells of the
// child's end and ends the rest, and a tree that stopped itself still ends whole when stopped.
TEST(ChildLifetime, WhatTheChildSendsToItsGroupSparesTheKeeper) {
  testing::TempDir dir;
  struct Case {
    std::string signal;
    std::optional<int> status;  // the end notice's; none: the child stops instead
  };
  const Case cases[] = {{"-9", SIGKILL}, {"-TERM", SIGTERM}, {"-STOP", std::nullopt}};
  for (const auto& c : cases) {
    const fs::path pids = dir.path() / ("pids" + c.signal);
    auto child = start_shell("setsid sleep 600 & echo $! > '" + pids.string() + "'; kill " +
                             c.signal + " 0; sleep 600");
    ASSERT_TRUE(child) << child.error();
    const pid_t keeper = child->pid();
    platform::UniqueFd notice = child->take_end_notice();
    pid_t outside = 0;
    ASSERT_TRUE(eventually([&] {
      std::istringstream(read_file(pids)) >> outside;
      return outside > 0;
    }));
    if (c.status) {
      pollfd readable{notice.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 10000), 1) << c.signal;
      EXPECT_EQ(platform::read_end_notice(notice.get()), c.status) << c.signal;
    } else {
      pid_t shell = -1;
      // The shell is the keeper's only child.
      ASSERT_TRUE(eventually([&] {
        std::istringstream in(read_file("/proc/" + std::to_string(keeper) + "/task/" +
                                        std::to_string(keeper) + "/children"));
        in >> shell;
        return shell > 0 && process_state(shell) == 'T';
      })) << "the child never stopped";
      EXPECT_NE(process_state(keeper), 'T') << "the keeper stopped with the child";
      child->kill();
    }
    const bool gone = eventually([&] { return process_gone(outside) && process_gone(keeper); });
    if (!process_gone(outside)) ::kill(outside, SIGKILL);
    EXPECT_TRUE(gone) << c.signal;
  }
}

// Nothing under the child can join the keeper's process group or this program's, which are
// in another session: a `kill -STOP 0` from there reaches neither.
TEST(ChildLifetime, NothingBelowTheChildJoinsTheKeepersGroupOrTheProgramsOwn) {
  testing::TempDir dir;
  const fs::path said = dir.path() / "said";
  // Tries to join the group of the keeper ($PPID) and then this program's: 0 or the errno of
  // each try.
  const std::string script =
      "python3 -c 'import os, sys\n"
      "for pid in sys.argv[1:]:\n"
      "    try: os.setpgid(0, os.getpgid(int(pid))); print(0)\n"
      "    except OSError as e: print(e.errno)\n"
      "' $PPID " +
      std::to_string(::getpid()) + " > '" + said.string() + ".part' && mv '" + said.string() +
      ".part' '" + said.string() + "'; exec sleep 600";
  auto child = start_shell(script);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(said); }));
  EXPECT_EQ(read_file(said), std::to_string(EPERM) + "\n" + std::to_string(EPERM) + "\n");
}

// A kill aimed at the child by its command line, as `pkill -9 -f <script>` does, finds only the
// child: the keeper tells of its end and ends what it started, in its own session or not.
TEST(ChildLifetime, AKillByTheChildsCommandLineSparesTheKeeper) {
  testing::TempDir dir;
  const fs::path pids = dir.path() / "pids";
  const std::string mark = "keeper-cmdline-" + std::to_string(::getpid());
  auto child = start_shell("setsid sleep 600 & echo $! >> '" + pids.string() +
                           "'; sleep 600 & echo $! >> '" + pids.string() + "'; wait # " + mark);
  ASSERT_TRUE(child) << child.error();
  const pid_t keeper = child->pid();
  platform::UniqueFd notice = child->take_end_notice();
  std::vector<pid_t> sleeps;
  // Until both run sleep: before that a copy of the shell would bear the mark.
  ASSERT_TRUE(eventually([&] {
    std::istringstream in(read_file(pids));
    sleeps.assign(std::istream_iterator<pid_t>(in), {});
    return sleeps.size() == 2 && std::ranges::all_of(sleeps, [](pid_t pid) {
             return read_file("/proc/" + std::to_string(pid) + "/cmdline").starts_with("sleep");
           });
  }));
  const std::string keeper_line = read_file("/proc/" + std::to_string(keeper) + "/cmdline");
  EXPECT_EQ(keeper_line, std::string("mirl_keeper\0", 12) + std::to_string(::getpid()) + '\0');
  // Every process whose command line names the mark, in one go.
  const auto named = processes_where([&](pid_t, const fs::path& folder) {
    return read_file(folder / "cmdline").find(mark) != std::string::npos;
  });
  ASSERT_FALSE(named.empty());
  for (pid_t pid : named) ::kill(pid, SIGKILL);
  pollfd readable{notice.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  EXPECT_EQ(platform::read_end_notice(notice.get()), SIGKILL) << "the keeper was killed too";
  for (pid_t pid : sleeps) {
    const bool gone = eventually([&] { return process_gone(pid); });
    if (!gone) ::kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << pid;
  }
  EXPECT_TRUE(eventually([&] { return process_gone(keeper); }));
}

// A keeper stopped from below by its pid still ends the whole tree when the child is stopped.
TEST(ChildLifetime, AStopEndsATreeWhoseKeeperWasStoppedFromBelow) {
  testing::TempDir dir;
  const fs::path pids = dir.path() / "pids";
  const fs::path go = dir.path() / "go";
  // Stopped once the start is over: one stopped before is woken by the start itself.
  auto child =
      start_shell("setsid sleep 600 & echo $! > '" + pids.string() + "'; until [ -e '" +
                  go.string() + "' ]; do sleep 0.01; done; kill -STOP $PPID; exec sleep 600");
  ASSERT_TRUE(child) << child.error();
  std::ofstream(go).put('\n');
  const pid_t keeper = child->pid();
  pid_t outside = 0;
  ASSERT_TRUE(eventually([&] {
    std::istringstream(read_file(pids)) >> outside;
    return outside > 0 && process_state(keeper) == 'T';
  })) << "the keeper never stopped";
  child->kill();
  const bool gone = eventually([&] { return process_gone(outside) && process_gone(keeper); });
  if (!gone) {
    ::kill(outside, SIGKILL);
    ::kill(keeper, SIGKILL);
  }
  EXPECT_TRUE(gone);
}

// A keeper stopped before it could tell of its child's start, as by the child's first command
// `kill -STOP $PPID` (here the keeper stops itself, so the moment is certain), is woken: the
// start neither hangs nor holds up the starts after it.
TEST(ChildLifetime, AKeeperStoppedBeforeItTellsOfTheStartIsWoken) {
  testing::TempDir dir;
  const fs::path ran = dir.path() / "ran";
  std::promise<std::expected<platform::ChildProcess, std::string>> done;
  auto started = done.get_future();
  // On a thread of its own: a start that hangs must not hang the test with it.
  std::thread([&ran, done = std::move(done)]() mutable {
    done.set_value(platform::start_child(
        {.program = "/bin/sh",
         .args = {"-c", "echo > '" + ran.string() + "'; exec sleep 600"},
         .working_dir = "/",
         .environment = platform::environment_with({{"LD_PRELOAD", MIRL_STOP_KEEPER_AT_START}})}));
  }).detach();
  if (started.wait_for(20s) != std::future_status::ready) {
    // Ends the stopped keeper, which ends the start; nothing is left behind. Found by its
    // command line: it stopped before it took its name.
    const auto keepers = processes_where([](pid_t pid, const fs::path& folder) {
      return parent_of(pid) == ::getpid() &&
             read_file(folder / "cmdline").starts_with(std::string("mirl_keeper\0", 12));
    });
    for (pid_t pid : keepers) ::kill(pid, SIGKILL);
    started.wait();
    FAIL() << "the start waited on its stopped keeper";
  }
  auto child = started.get();
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(eventually([&] { return fs::exists(ran); })) << "the child never ran";
  auto next = start_shell("exit 7");
  ASSERT_TRUE(next) << next.error();
  std::optional<int> status;
  ASSERT_TRUE(eventually([&] { return (status = next->try_wait()).has_value(); }));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  const pid_t keeper = child->pid();
  child->kill();
  EXPECT_TRUE(eventually([&] { return process_gone(keeper); }));
}

platform::SpawnCommand shell_command(std::string script) {
  return {.program = "/bin/sh",
          .args = {"-c", std::move(script)},
          .working_dir = "/",
          .env = {},
          .out = platform::ChildOutput::pipe,
          .err = platform::ChildOutput::pipe};
}

struct ChildResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A run whose streams are gathered here, as a caller may do with what it hands over.
std::expected<ChildResult, std::string> run_child(const platform::SpawnCommand& command,
                                                  std::stop_token stop = {}) {
  ChildResult result;
  auto ended = platform::run_child(
      command, [&](std::string_view bytes) { result.out += bytes; },
      [&](std::string_view bytes) { result.err += bytes; }, std::move(stop));
  if (!ended) return std::unexpected(ended.error());
  result.exit_code = *ended;
  return result;
}

// The keeper is a program of its own: its own name and memory, nothing of this program's
// descriptors, and the child gets only its standard streams.
TEST(ChildLifetime, TheKeeperIsAProgramOfItsOwn) {
  // Not close-on-exec: what a careless library leaves open.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto spawned = platform::spawn_child({.program = "/bin/sh",
                                        .args = {"-c", "ls /proc/$$/fd; exec sleep 30"},
                                        .working_dir = "/",
                                        .out = platform::ChildOutput::pipe});
  ::close(stray);
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t keeper = spawned->process.pid();
  const std::string comm = read_file("/proc/" + std::to_string(keeper) + "/comm");
  EXPECT_EQ(comm, "mirl_keeper\n");
  EXPECT_EQ(comm.find("mirl_desktop"), std::string::npos);
  EXPECT_NE(::syscall(SYS_kcmp, ::getpid(), keeper, KCMP_VM, 0, 0), 0) << "shares our memory";
  auto file = platform::keeper_file();
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(keeper) + "/exe"), fs::canonical(*file));
  std::set<std::string> keeper_fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(keeper) + "/fd")) {
    keeper_fds.insert(entry.path().filename().string());
  }
  EXPECT_EQ(keeper_fds, (std::set<std::string>{"0", "1", "2", "3"}));
  std::string listed;
  char block[256];
  for (ssize_t got; (got = ::read(spawned->out.get(), block, sizeof block)) > 0;) {
    listed.append(block, static_cast<std::size_t>(got));
    if (listed.ends_with("2\n")) break;
  }
  EXPECT_EQ(listed, "0\n1\n2\n");
}

// Without close_range (an older kernel, here a seccomp filter that answers ENOSYS) the keeper
// still closes what it was handed beyond its own descriptors, and so does its child.
TEST(ChildLifetime, TheKeeperClosesDescriptorsWithoutCloseRange) {
  auto keeper = platform::keeper_file();
  ASSERT_TRUE(keeper) << keeper.error();
  int out[2];
  int report[2];
  int command[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(command, O_CLOEXEC), 0);
  // The child's working folder, program and arguments, as the keeper reads them.
  const std::string_view script = "ls /proc/$$/fd; ls /proc/$PPID/fd; exit 0";
  std::string text;
  for (std::string_view part :
       {std::string_view("/"), std::string_view("/bin/sh"), std::string_view("-c"), script}) {
    text += part;
    text += '\0';
  }
  ASSERT_EQ(::write(command[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(command[1]);
  const std::string parent = std::to_string(::getpid());
  const std::string keeper_path = keeper->string();
  constexpr int NO_SECCOMP = 90;
  const pid_t pid = ::fork();
  if (pid == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{.len = std::size(filter), .filter = filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0 ||
        ::syscall(SYS_close_range, 1000, 1001, 0) == 0 || errno != ENOSYS) {
      ::_exit(NO_SECCOMP);
    }
    // Descriptors left open for it, low and high.
    ::dup2(out[1], 1);
    ::dup2(report[1], 3);
    ::dup2(out[1], 40);
    ::dup2(out[1], 300);
    ::dup2(command[0], 4);
    ::execl(keeper_path.c_str(), "mirl_keeper", parent.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  ::close(report[1]);
  ::close(command[0]);
  std::string listed;
  char block[256];
  for (ssize_t got; (got = ::read(out[0], block, sizeof block)) > 0;) {
    listed.append(block, static_cast<std::size_t>(got));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ::close(report[0]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == NO_SECCOMP) {
    GTEST_SKIP() << "no seccomp filter here";
  }
  EXPECT_EQ(listed, "0\n1\n2\n0\n1\n2\n3\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The keeper tells of the child's end at once, with the child's own status; a keeper killed
// from outside tells nothing.
TEST(ChildLifetime, TheEndNoticeCarriesTheChildsStatus) {
  struct Case {
    std::string script;
    bool kill_keeper;
    std::optional<int> status;
  };
  const Case cases[] = {{"exit 5", false, 5 << 8},
                        {"kill -9 $$", false, SIGKILL},
                        {"exec sleep 30", true, std::nullopt}};
  for (const auto& c : cases) {
    auto child = start_shell(c.script);
    ASSERT_TRUE(child) << child.error();
    platform::UniqueFd notice = child->take_end_notice();
    ASSERT_TRUE(notice) << c.script;
    if (c.kill_keeper) ::kill(child->pid(), SIGKILL);
    pollfd readable{notice.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1) << c.script;
    EXPECT_EQ(platform::read_end_notice(notice.get()), c.status) << c.script;
  }
}

// A keeper replaced on disk after the program started (an update that swaps the program's
// folder) isn't the one a start runs: the program runs the file it started with.
TEST(ChildLifetime, AKeeperReplacedOnDiskIsNotRun) {
  testing::TempDir dir;
  auto keeper = platform::keeper_file();
  ASSERT_TRUE(keeper) << keeper.error();
  fs::copy_file(*keeper, dir.path() / "mirl_keeper");
  fs::copy_file(MIRL_KEEPER_SWAP_HELPER, dir.path() / "keeper_swap");
  const fs::path other = dir.path() / "other";
  const std::string another = "#!/bin/sh\necho another keeper\n";
  {
    std::ofstream script(other);
    script << another;
  }
  fs::permissions(other, fs::perms::owner_all);
  auto result = run_child({.program = dir.path() / "keeper_swap",
                           .args = {other.string()},
                           .working_dir = "/",
                           .env = {},
                           .out = platform::ChildOutput::pipe,
                           .err = platform::ChildOutput::pipe});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0) << result->err;
  EXPECT_EQ(result->out, "mirl_keeper\n") << result->err;
  EXPECT_EQ(read_file(dir.path() / "mirl_keeper"), another) << "not replaced";
}

// A program with no keeper beside it (the helper, like the program, has no fallback on the
// build's) says which file is missing; one whose keeper can't be run names that file too.
TEST(ChildLifetime, AMissingOrUnrunnableKeeperIsNamed) {
  struct Case {
    std::string name;
    std::optional<fs::perms> keeper;  // a copy of the keeper beside the helper, with this mode
    std::string said;                 // after the keeper's path
  };
  const Case cases[] = {
      {"none beside", std::nullopt, " is missing; reinstall Mirl"},
      {"not runnable", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
       ": Permission denied"},
  };
  auto built = platform::keeper_file();
  ASSERT_TRUE(built) << built.error();
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path keeper = dir.path() / "mirl_keeper";
    if (c.keeper) {
      fs::copy_file(*built, keeper);
      fs::permissions(keeper, *c.keeper);
    }
    fs::copy_file(MIRL_KEEPER_SWAP_HELPER, dir.path() / "keeper_swap");
    // What the helper moves into the keeper's place once it started: nothing it runs.
    const fs::path unused = dir.path() / "unused";
    std::ofstream(unused) << "#!/bin/sh\necho not the keeper\n";
    fs::permissions(unused, fs::perms::owner_all);
    auto result = run_child({.program = dir.path() / "keeper_swap",
                             .args = {unused.string()},
                             .working_dir = "/",
                             .env = {},
                             .out = platform::ChildOutput::pipe,
                             .err = platform::ChildOutput::pipe});
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->exit_code, 2) << c.name << ": " << result->out << result->err;
    const std::string said = (c.keeper ? "can't run " : "the program's file ") + keeper.string();
    EXPECT_EQ(result->err, said + c.said + "\n") << c.name;
    EXPECT_EQ(result->out, "") << c.name;
  }
}

TEST(ChildRun, ReadsBothStreamsToTheirEndAndTheExitCode) {
  struct Case {
    std::string name;
    platform::SpawnCommand command;
    ChildResult expected;
  };
  auto null_out = shell_command("printf out; printf err >&2");
  null_out.out = platform::ChildOutput::null;
  auto here = shell_command("printf %s \"$MIRL_TEST_VALUE\"; pwd -P >&2");
  here.working_dir = "";
  here.env = {{"MIRL_TEST_VALUE", "set"}};
  const std::string big(200000, 'a');
  const std::vector<Case> cases{
      {"exit code", shell_command("printf out; printf err >&2; exit 3"), {3, "out", "err"}},
      {"killed", shell_command("printf out; kill -9 $$"), {-1, "out", ""}},
      {"more than a pipe holds on both",
       shell_command("head -c 200000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr "
                     "'\\0' a >&2"),
       {0, big, big}},
      {"output to the null device", null_out, {0, "", "err"}},
      {"environment, and this program's folder when none is given",
       here,
       {0, "set", fs::canonical(fs::current_path()).string() + "\n"}},
  };
  for (const auto& c : cases) {
    auto result = run_child(c.command);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->exit_code, c.expected.exit_code) << c.name;
    EXPECT_EQ(result->out, c.expected.out) << c.name;
    EXPECT_EQ(result->err, c.expected.err) << c.name;
  }
}

TEST(ChildRun, FailedStartsReportTheSystemsTextAndLeaveNoChild) {
  auto missing = shell_command("exit 0");
  missing.program = "/nonexistent/program";
  auto no_folder = shell_command("exit 0");
  no_folder.working_dir = "/nonexistent/folder";
  for (const auto& command : {missing, no_folder}) {
    auto result = run_child(command);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such file or directory");
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ChildRun, AStopEndsTheRunTheChildAndWhatItStarted) {
  testing::TempDir dir;
  const fs::path pids = dir.path() / "pids";
  std::stop_source stop;
  const auto command = shell_command("sleep 600 & echo \"$$ $!\" > '" + pids.string() + "'; wait");
  auto run = std::async(std::launch::async, [&] { return run_child(command, stop.get_token()); });
  pid_t child = 0;
  pid_t grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    std::istringstream(read_file(pids)) >> child >> grandchild;
    return grandchild > 0;
  }));
  stop.request_stop();
  if (run.wait_for(20s) != std::future_status::ready) {
    for (pid_t pid : {child, grandchild}) ::kill(pid, SIGKILL);  // so the run, and the test, end
    FAIL() << "the run didn't stop";
  }
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), platform::CHILD_RUN_STOPPED_TEXT);
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));

  // Stopped before it starts: nothing runs.
  auto never = run_child(shell_command("echo ran > '" + pids.string() + "'"), stop.get_token());
  ASSERT_FALSE(never);
  EXPECT_NE(read_file(pids), "ran\n");
}

TEST(ChildRun, AnEndedChildIsSeenWithoutBeingReaped) {
  auto spawned = platform::spawn_child(shell_command("exec sleep 30"));
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t pid = spawned->process.pid();
  EXPECT_EQ(platform::child_has_ended(spawned->process), false);
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return platform::child_has_ended(spawned->process) == true; }));
  EXPECT_EQ(::kill(pid, 0), 0) << "reaped already";
  auto status = spawned->process.try_wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(platform::child_has_ended(spawned->process), true);
}

TEST(ChildRun, ChildrenDontInheritAnIgnoredSigpipe) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  auto result = run_child(shell_command("grep SigIgn /proc/self/status"));
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(result) << result.error();
  const auto mask = std::stoull(result->out.substr(result->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0U) << result->out;
}

}  // namespace
}  // namespace mirl
