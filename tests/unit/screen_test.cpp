// Screen lending with the fake shell: the screen states and the pill they show, the switch
// and the allowed bots in agent.json, the screen commands and the `lend-screen` request.

#include "services/screen.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/actions.hpp"
#include "desktop/commands.hpp"
#include "desktop/main_window.hpp"
#include "desktop/tray.hpp"
#include "fake_shell.hpp"
#include "link/server.hpp"
#include "platform/system.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/agent.hpp"
#include "services/agent_file.hpp"
#include "services/agent_state.hpp"
#include "services/call_state.hpp"
#include "temp_dir.hpp"

// posix_spawnp hands this to the child, so `sleep` runs with the test's environment, including the
// PATH it is looked up on.
extern char** environ;

namespace mirl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A process that stands for the running agent; killed with its handle.
platform::ChildProcess sleeper() {
  // A failed spawn is only an expectation failure, and the handle is then built from pid -1.
  pid_t pid = -1;
  const char* argv[] = {"sleep", "30", nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return platform::ChildProcess(pid);
}

// Members build in the order written: the temp dir exists before HOME points into it and before
// the fake shell uses it. They are torn down in reverse, so the app goes before the runtime and
// shell it was attached to.
struct ScreenTest : ::testing::Test {
  testing::TempDir dir;
  // agent.json is the test's own.
  testing::ScopedEnv home{"HOME", (dir.path() / "home").string()};
  // No agent can be started unless a test gives one.
  testing::ScopedEnv entry{"MIRL_AGENT_ENTRY", std::nullopt};
  testing::FakeShell shell{dir.path()};
  runtime::Runtime runtime{1, 2};
  App app;

  // The app gets the fake shell and the runtime, its startup states, a Call state and a Server
  // with no current address. Tests that touch the recording or the server state rely on these
  // being managed.
  ScreenTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    app.manage(std::make_shared<Call>());
    // No current server: the signed-in requests fail at once.
    auto server = std::make_shared<Server>();
    // Each request of this client is given 2000 ms.
    server->client = std::make_shared<const net::HttpClient>(std::chrono::milliseconds(2000));
    app.manage(std::move(server));
  }
  // Open dialogs are dropped first, so a `lend-screen` request still waiting on one can end. Then
  // the runtime is shut down while the main thread's posted tasks keep being answered.
  ~ScreenTest() override {
    shell.drop_dialogs();
    testing::shutdown_answering_main(shell, runtime);
  }

  void write_agent_file(const AgentFile& file) { ASSERT_TRUE(save_agent_file(file)); }

  // The server, token and device id are what the tests treat as a paired computer. `screen.on` and
  // the allowed bots are set per test; the defaults are off with no bots.
  static AgentFile paired(std::vector<std::string> bots = {}, bool on = false) {
    AgentFile file;
    file.server = "http://127.0.0.1:9";
    file.token = "t1";
    file.device_id = "d1";
    file.screen = {.on = on, .bots = std::move(bots)};
    return file;
  }

  // Runs the main thread's tasks until none waits for its turn.
  void settle() {
    // Posted tasks can post more, so this loops while the Screen state's shown value is still
    // pending, for at most 10 s. One last run picks up anything posted as the loop ended.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      shell.run_posted();
      std::this_thread::sleep_for(5ms);
    } while (app.state<Screen>().shown.pending() && std::chrono::steady_clock::now() < deadline);
    shell.run_posted();
  }

  // What the screen pill's page was sent, in order.
  std::vector<json> pill_events() {
    // Only "pill" events are kept, each parsed from its JSON payload. If the pill window was never
    // built, the list is empty.
    settle();
    std::vector<json> sent;
    if (auto pill = shell.window("screen-pill")) {
      for (const auto& [event, payload] : pill->events) {
        if (event == "pill") sent.push_back(json::parse(payload));
      }
    }
    return sent;
  }

  // An "agent-log" event whose payload is the JSON empty string `""` is what these tests count as
  // one reload of the lend window.
  int lend_reloads() {
    settle();
    int count = 0;
    if (auto lend = shell.window("lend")) {
      for (const auto& [event, payload] : lend->events) {
        if (event == "agent-log" && payload == "\"\"") ++count;
      }
    }
    return count;
  }

  // An agent that runs already, so switching on starts none.
  void agent_runs() { app.state<Agent>().child.set(sleeper()); }

  // The lend window must exist before a state change for its reloads to be counted.
  void open_lend_window() { ASSERT_TRUE(shell.build_window({.label = "lend"})); }

  // Makes the `.mirl` folder a file, so agent.json can't be written.
  void block_agent_file() {
    // Any `.mirl` folder left by an earlier save is removed, then a plain file takes its name.
    // Both reading and writing agent.json under it then fail.
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::remove_all(dir.path() / "home" / ".mirl");
    std::ofstream(dir.path() / "home" / ".mirl") << "in the way";
  }
};

// The table pins the pill's rules. "watching" never names the bot, and "acting" or "paused" use
// the bot only when it is a string. An empty string is used as is, which leaves a leading space.
// State names are case-sensitive, and anything not an object with a known string state shows no
// pill.
TEST_F(ScreenTest, StatesGiveThePillItsWords) {
  struct Case {
    std::string state;
    std::optional<std::string> text;
    bool paused;
  };
  const Case cases[] = {
      {R"({"state":"watching"})", "Someone in Mirl is watching your screen", false},
      {R"({"state":"watching","bot":"Ada"})", "Someone in Mirl is watching your screen", false},
      {R"({"state":"acting","bot":"Ada"})", "Ada is using your computer", false},
      {R"({"state":"paused","bot":"Ada"})", "Ada paused: you're using your computer", true},
      {R"({"state":"acting"})", "A bot is using your computer", false},
      {R"({"state":"acting","bot":7})", "A bot is using your computer", false},
      {R"({"state":"acting","bot":""})", " is using your computer", false},
      // The paused mark follows the words, a bot's name included.
      {R"({"state":"acting","bot":"Mr paused"})", "Mr paused is using your computer", true},
      {R"({"state":"idle"})", std::nullopt, false},
      {R"({"state":"Acting","bot":"Ada"})", std::nullopt, false},
      {R"({"state":1})", std::nullopt, false},
      {R"({"bot":"Ada"})", std::nullopt, false},
      {R"(["acting"])", std::nullopt, false},
      {R"("acting")", std::nullopt, false},
  };
  for (const auto& c : cases) {
    apply_screen_state(app, c.state);
    EXPECT_EQ(screen_pill_text(app), c.text) << c.state;
    // A state with no words gives a null pill rather than an object with empty text.
    const json expected = c.text ? json{{"text", *c.text}, {"paused", c.paused}} : json(nullptr);
    EXPECT_EQ(screen_pill(app), expected) << c.state;
  }
}

// The pill window is made lazily, on the first state that has words, and an idle state afterwards
// only hides it.
TEST_F(ScreenTest, APillIsBuiltOnItsFirstWordsAndHiddenWhenIdle) {
  apply_screen_state(app, R"({"state":"idle"})");
  shell.run_posted();
  // Idle before any words: no window exists, so there is nothing to hide.
  EXPECT_FALSE(shell.window("screen-pill")) << "a pill is never built only to be hidden";

  apply_screen_state(app, R"({"state":"acting","bot":"Ada"})");
  EXPECT_EQ(pill_events(),
            std::vector<json>{json({{"text", "Ada is using your computer"}, {"paused", false}})});
  auto pill = shell.window("screen-pill");
  ASSERT_TRUE(pill);
  EXPECT_EQ(pill->spec.title, "Mirl is using your computer");
  EXPECT_EQ(pill->spec.url, "mirl://app/pill.html");
  EXPECT_TRUE(pill->visible);

  apply_screen_state(app, R"({"state":"paused","bot":"Ada"})");
  EXPECT_EQ(pill_events().back(),
            json({{"text", "Ada paused: you're using your computer"}, {"paused", true}}));

  apply_screen_state(app, R"({"state":"idle"})");
  shell.run_posted();
  // The window stays built but hidden, and the stored state is the idle object itself.
  EXPECT_FALSE(shell.window("screen-pill")->visible);
  EXPECT_EQ(app.state<Screen>().state.get(), json({{"state", "idle"}}));
}

// Text that doesn't parse as JSON, trailing junk or a byte that isn't UTF-8 posts no main-thread
// task at all. The last good state keeps its words.
TEST_F(ScreenTest, AStateThatIsNotJsonIsIgnored) {
  apply_screen_state(app, R"({"state":"acting","bot":"Ada"})");
  shell.run_posted();
  for (std::string_view text : {"", "{", "acting", R"({"state":"watching"} x)", "\xff"}) {
    apply_screen_state(app, text);
    EXPECT_EQ(shell.run_posted(), 0) << text;
  }
  EXPECT_EQ(screen_pill_text(app), "Ada is using your computer");
}

// States are compared as JSON values, so different spacing and key order count as equal. The
// second call adds neither a pill event nor a lend reload.
TEST_F(ScreenTest, AnUnchangedStateChangesNothingOnScreen) {
  open_lend_window();
  apply_screen_state(app, R"({"state":"acting","bot":"Ada"})");
  // The same value written otherwise is the same state.
  apply_screen_state(app, R"({ "bot" : "Ada", "state" : "acting" })");
  EXPECT_EQ(pill_events().size(), 1u);
  EXPECT_EQ(lend_reloads(), 1);

  apply_screen_state(app, R"({"state":"acting","bot":"Bo"})");
  EXPECT_EQ(pill_events().size(), 2u);
  EXPECT_EQ(lend_reloads(), 2);
}

// However fast the agent reports, the main thread gets one task at a time, and the newest
// state is the one shown.
TEST_F(ScreenTest, AFloodOfStatesHandsTheMainThreadTheNewestOnly) {
  // The other thread writes 10001 states before the main thread runs anything. At most one task is
  // waiting by then, and the words it shows are the last state's.
  open_lend_window();
  // From another thread, as the agent's pipe readers run.
  std::thread([this] {
    for (int i = 0; i < 5000; ++i) {
      apply_screen_state(app, R"({"state":"watching"})");
      apply_screen_state(app, R"({"state":"idle"})");
    }
    apply_screen_state(app, R"({"state":"acting","bot":"Ada"})");
  }).join();
  // One task at most, since each new state replaces the pending one instead of queueing another.
  EXPECT_LE(shell.run_posted(), 1);
  const auto sent = pill_events();
  ASSERT_FALSE(sent.empty());
  // At most two sends: an earlier state may have been shown while the flood was still running, but
  // the last one sent is always the newest.
  EXPECT_LE(sent.size(), 2u);
  EXPECT_EQ(sent.back(), json({{"text", "Ada is using your computer"}, {"paused", false}}));
  EXPECT_TRUE(shell.window("screen-pill")->visible);
  EXPECT_LE(lend_reloads(), 3);
}

// A report that comes after its agent's run ended (from a process that kept the agent's pipes)
// changes nothing.
TEST_F(ScreenTest, AReportOfAnEndedRunIsDropped) {
  // A report carries the run it came from, and it is applied only while that run is the open one.
  // Closing the run, or opening a later one, leaves the old run's reports dropped.
  ChildRuns runs;
  const auto run = runs.open();
  apply_agent_screen_state(app, R"({"state":"watching"})", runs, run);
  EXPECT_EQ(app.state<Screen>().state.get(), json({{"state", "watching"}}));
  runs.close();
  apply_agent_screen_state(app, R"({"state":"acting"})", runs, run);
  EXPECT_EQ(app.state<Screen>().state.get(), json({{"state", "watching"}}));
  const auto next = runs.open();
  apply_agent_screen_state(app, R"({"state":"acting"})", runs, run);
  EXPECT_EQ(app.state<Screen>().state.get(), json({{"state", "watching"}}));
  apply_agent_screen_state(app, R"({"state":"acting"})", runs, next);
  EXPECT_EQ(app.state<Screen>().state.get(), json({{"state", "acting"}}));
}

// Both the direct call and the command check pairing before anything is written, so agent.json is
// never created.
TEST_F(ScreenTest, SwitchingOnNeedsAPairedComputer) {
  auto on = set_screen_lend(app, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "Pair this computer with Mirl first.");
  EXPECT_FALSE(std::filesystem::exists(agent_file_path())) << "nothing is written";

  auto reply = screen_set(app, true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Pair this computer with Mirl first.");
}

// The sleeping child stands for an agent already running. Its pid is compared after the switch to
// show it was kept, not replaced.
TEST_F(ScreenTest, SwitchingOnWritesTheFileAndKeepsARunningAgent) {
  write_agent_file(paired({"b1"}));
  app.state<Agent>().child.set(sleeper());
  const pid_t running = app.state<Agent>().child.with([](auto& child) { return child->pid(); });
  open_lend_window();

  auto reply = screen_set(app, true);
  ASSERT_TRUE(reply) << reply.error();
  // The reply carries the saved screen settings back to the caller.
  EXPECT_EQ((*reply)["screen"]["on"], true);
  AgentFile file = load_agent_file();
  EXPECT_TRUE(file.screen.on);
  EXPECT_EQ(file.screen.bots, std::vector<std::string>{"b1"});
  // Saving the switch rewrites agent.json but keeps the pairing fields, as the token shows.
  EXPECT_EQ(file.token, "t1");
  EXPECT_EQ(app.state<Agent>().child.with([](auto& child) { return child ? child->pid() : -1; }),
            running)
      << "the agent is not restarted";
  // Switching on reloads an open lend window exactly once.
  EXPECT_EQ(lend_reloads(), 1);
}

// The fixture unsets MIRL_AGENT_ENTRY, so no agent can start. The switch is saved before the start
// is tried: the reply is the start failure, yet the file says on.
TEST_F(ScreenTest, AnAgentThatCantStartIsTheFailureAndTheSwitchStaysOn) {
  write_agent_file(paired());
  auto reply = screen_set(app, true);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), NO_AGENT_ENTRY_TEXT);
  EXPECT_TRUE(load_agent_file().screen.on);
}

// Switching off keeps the allowed bots. It also resets the screen state to idle right away, which
// drops the pill and hides its window without waiting for the agent to report.
TEST_F(ScreenTest, SwitchingOffKeepsTheBotsAndShowsNobodyOnTheScreen) {
  write_agent_file(paired({"b1", "b2"}, true));
  apply_screen_state(app, R"({"state":"acting","bot":"Ada"})");
  shell.run_posted();

  auto reply = screen_set(app, false);
  ASSERT_TRUE(reply) << reply.error();
  AgentFile file = load_agent_file();
  EXPECT_FALSE(file.screen.on);
  EXPECT_EQ(file.screen.bots, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(app.state<Screen>().state.get(), json({{"state", "idle"}}));
  EXPECT_EQ(screen_pill(app), nullptr);
  shell.run_posted();
  EXPECT_FALSE(shell.window("screen-pill")->visible);
}

// With `.mirl` blocked, switching either way fails. Allowing a bot fails with a non-empty text.
TEST_F(ScreenTest, AFileThatCantBeWrittenIsTheFailure) {
  block_agent_file();
  for (bool on : {true, false}) {
    auto done = set_screen_lend(app, on);
    // Unpaired (the file can't be read either) or unwritable: a failure either way.
    EXPECT_FALSE(done) << on;
  }
  auto allowed = screen_allow(app, "b1", true);
  ASSERT_FALSE(allowed);
  EXPECT_FALSE(allowed.error().empty());
}

// Allowing removes every copy of the bot and appends one at the end. Removing drops every copy.
// For example, {"b1","b2","b1"} with b1 allowed becomes {"b2","b1"}, and with b1 removed becomes
// {"b2"}.
TEST_F(ScreenTest, AllowingMovesTheBotToTheEndAndRemovingSavesAnyway) {
  struct Case {
    std::vector<std::string> before;
    std::string bot;
    bool allow;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{}, "b1", true, {"b1"}},
      {{"b1", "b2"}, "b1", true, {"b2", "b1"}},
      {{"b1", "b2", "b1"}, "b1", true, {"b2", "b1"}},
      {{"b1", "b2", "b1"}, "b1", false, {"b2"}},
      {{"b2"}, "b1", false, {"b2"}},
  };
  for (const auto& c : cases) {
    write_agent_file(paired(c.before));
    auto reply = screen_allow(app, c.bot, c.allow);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(load_agent_file().screen.bots, c.after) << c.bot << " " << c.allow;
    // The reply's bot list matches what was saved.
    EXPECT_EQ((*reply)["screen"]["bots"], json(c.after));
  }

  // With agent.json gone, removing a bot that isn't listed still writes the file.
  std::filesystem::remove(agent_file_path());
  ASSERT_TRUE(screen_allow(app, "b1", false));
  EXPECT_TRUE(std::filesystem::exists(agent_file_path())) << "saved even though nothing changed";
}

// screen_permission refuses each name tried, the empty one included, and the name is echoed into
// the text. permission_missing counts an empty map or an all-true map as nothing missing. One
// false entry makes it true.
TEST_F(ScreenTest, NoPermissionIsAskedFor) {
  for (std::string which : {"camera", "screen", "", "Accessibility"}) {
    auto reply = screen_permission(which);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), which + " isn't a permission this computer asks for");
  }
  EXPECT_FALSE(permission_missing(json::object()));
  EXPECT_FALSE(permission_missing(json({{"screen", true}})));
  EXPECT_TRUE(permission_missing(json({{"screen", true}, {"accessibility", false}})));
}

// Stop answers null, saves the switch off and clears the pill, as switching off does.
TEST_F(ScreenTest, StopSwitchesLendingOffAndAnswersNull) {
  write_agent_file(paired({"b1"}, true));
  apply_screen_state(app, R"({"state":"watching"})");
  EXPECT_EQ(screen_stop(app), nullptr);
  EXPECT_FALSE(load_agent_file().screen.on);
  EXPECT_EQ(screen_pill(app), nullptr);
}

// There is no agent.json here, so no device id. The result is an empty array rather than a
// failure.
TEST_F(ScreenTest, ScreenBotsWithoutADeviceIdAsksNoServer) {
  auto bots = runtime.block_on(screen_bots(app));
  ASSERT_TRUE(bots) << bots.error();
  EXPECT_EQ(*bots, json::array());
}

// The command bridge's screen commands, answered on the main thread.
struct Reply {
  std::optional<std::expected<json, std::string>> value;
};

// The callback holds `reply` by reference, so the Reply must outlive any answer, including one
// that comes later from a task. The window label is set to "lend" for every call.
CommandCall call_of(std::string name, json args, Reply& reply) {
  return CommandCall{.name = std::move(name),
                     .args = std::move(args),
                     .window_label = "lend",
                     .reply = [&reply](std::expected<json, std::string> r) { reply.value = r; }};
}

// Argument errors name the key and the command, in the form `invalid args `key` for command
// `name`: ...`.
TEST_F(ScreenTest, TheCommandsReadTheirArguments) {
  write_agent_file(paired());
  struct Case {
    std::string name;
    json args;
    std::expected<json, std::string> expected;
  };
  const Case cases[] = {
      {"screen_permission",
       {{"which", "camera"}},
       std::unexpected("camera isn't a permission this computer asks for")},
      {"screen_permission", json::object(),
       std::unexpected("invalid args `which` for command `screen_permission`: command "
                       "screen_permission missing required key which")},
      {"screen_allow",
       {{"allow", true}},
       std::unexpected("invalid args `bot` for command `screen_allow`: command screen_allow "
                       "missing required key bot")},
      {"screen_pill", json::object(), json(nullptr)},
      {"screen_stop", json::object(), json(nullptr)},
  };
  for (const auto& c : cases) {
    Reply reply;
    // A known command returns true and answers through the callback. Here each answer is already
    // there when invoke_handler returns.
    ASSERT_TRUE(invoke_handler(app, call_of(c.name, c.args, reply))) << c.name;
    ASSERT_TRUE(reply.value) << c.name;
    EXPECT_EQ(*reply.value, c.expected) << c.name << " " << c.args.dump();
  }

  // A flag given as text fails before anything is written.
  Reply reply;
  // A string where a boolean is expected fails argument reading, so agent.json keeps `on` false.
  ASSERT_TRUE(invoke_handler(app, call_of("screen_set", {{"on", "yes"}}, reply)));
  ASSERT_TRUE(reply.value);
  ASSERT_FALSE(*reply.value);
  EXPECT_TRUE(reply.value->error().starts_with("invalid args `on` for command `screen_set`: "))
      << reply.value->error();
  EXPECT_FALSE(load_agent_file().screen.on);
  Reply allow;
  // A number is not taken as a boolean flag either, and no bot is added.
  ASSERT_TRUE(invoke_handler(app, call_of("screen_allow", {{"bot", "b1"}, {"allow", 1}}, allow)));
  ASSERT_TRUE(allow.value && !*allow.value);
  EXPECT_TRUE(load_agent_file().screen.bots.empty());

  // With an agent already running, switching on doesn't try to start one, which would fail for
  // lack of an entry.
  agent_runs();
  Reply set;
  ASSERT_TRUE(invoke_handler(app, call_of("screen_set", {{"on", true}}, set)));
  ASSERT_TRUE(set.value && *set.value) << set.value->error();
  EXPECT_TRUE(load_agent_file().screen.on);

  Reply bots;
  ASSERT_TRUE(invoke_handler(app, call_of("screen_bots", json::object(), bots)));
  // screen_bots answers from a task on the runtime, so the test polls for up to 5 s (500 × 10 ms).
  for (int i = 0; i < 500 && !bots.value; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(bots.value) << "screen_bots answers from its task";
  // The file has a device id, but no server is current, so the request fails before it is sent.
  EXPECT_EQ(*bots.value, std::unexpected(std::string("Mirl isn't connected to a server yet")));

  Reply unknown;
  // Command names are matched case-sensitively: an unknown name returns false and never calls the
  // reply.
  EXPECT_FALSE(invoke_handler(app, call_of("Screen_pill", json::object(), unknown)));
  EXPECT_FALSE(unknown.value);
}

// The cases show a bot id is 1 to 64 characters of ASCII letters, digits and hyphens. Underscores,
// spaces, dots, slashes and non-ASCII bytes are refused.
TEST(ScreenRules, BotIds) {
  const std::string longest(64, 'a');
  const std::vector<std::string> good{"b7", "B-7", "0", "-", longest};
  const std::vector<std::string> bad{"", "b_7", "b 7", "b.7", "b/7", "\xc3\xa9", longest + "a"};
  for (const auto& id : good) EXPECT_TRUE(is_bot_id(id)) << id;
  for (const auto& id : bad) EXPECT_FALSE(is_bot_id(id)) << id;
}

// A name is shown with control characters dropped and other characters kept, outer spaces
// included. It is cut to 60 characters. A name with nothing left but whitespace shows as "This
// bot".
TEST(ScreenRules, ShownNames) {
  const std::string seventy(70, 'x');
  const std::string sixty(60, 'x');
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"Ada", "Ada"},
      {"  Ada  ", "  Ada  "},  // kept untrimmed
      {"", "This bot"},
      {" \t \t", "This bot"},
      {"\xc2\xa0\xe3\x80\x80", "This bot"},  // no-break and ideographic spaces
      {seventy, sixty},
      {"A\nd\x7f"
       "a\xc2\x85!",
       "Ada!"},  // C0, DEL and C1 controls dropped
      {"\x01\x02", "This bot"},
      // Characters are counted, not bytes; dropped controls don't count.
      {std::string(30, '\n') + std::string(70, 'y'), std::string(60, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_bot_name(c.name), c.shown) << c.name;

  std::string accented;
  // 61 two-byte characters make 122 bytes. The cut keeps 60 characters, which is the first 120
  // bytes, so no character is split.
  for (int i = 0; i < 61; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(shown_bot_name(accented), accented.substr(0, 120));
  // Bytes that aren't UTF-8 show as the replacement character.
  EXPECT_EQ(shown_bot_name("A\xff"), "A\xef\xbf\xbd");
}

// The `lend-screen` request, run on the run time while the test plays the main thread and the
// user at the dialog.
struct LendScreenTest : ScreenTest {
  LendScreenTest() { EXPECT_TRUE(shell.build_window({.label = "main"})); }

  // block_on runs on its own thread, so the test thread stays free to play the main thread and
  // answer the dialog.
  std::future<void> request(std::string bot, std::string name) {
    return std::async(std::launch::async, [this, bot = std::move(bot), name = std::move(name)] {
      runtime.block_on(lend_screen_request(app, bot, name));
    });
  }

  // Runs what is posted to the main thread until pred holds or 10 s pass.
  template <class Pred>
  bool play_main_until(Pred pred) {
    // 1000 tries of 10 ms each give the 10 s limit.
    for (int i = 0; i < 1000; ++i) {
      shell.run_posted();
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool finish(std::future<void>& done) {
    return play_main_until([&] { return done.wait_for(0s) == std::future_status::ready; });
  }

  // The details of every `mirl-desktop-screen` event sent to window main.
  std::vector<json> screen_events() {
    // Each script wraps the detail between a fixed head and " }))". The JSON in between is cut
    // out, with 4 the length of that tail.
    shell.run_posted();
    std::vector<json> details;
    const std::string head =
        "window.dispatchEvent(new CustomEvent(\"mirl-desktop-screen\", { detail: ";
    const auto scripts = shell.window("main")->scripts;
    for (const auto& script : scripts) {
      if (!script.starts_with(head) || !script.ends_with(" }))")) continue;
      details.push_back(json::parse(script.substr(head.size(), script.size() - head.size() - 4)));
    }
    return details;
  }
};

// An underscore, 65 characters and the empty id all fail the bot id rule. Each gets the same error
// event and no dialog is opened.
TEST_F(LendScreenTest, ABadBotIdIsRefusedWithoutADialog) {
  for (std::string bot : {std::string("b_7"), std::string(65, 'b'), std::string()}) {
    auto done = request(bot, "Ada");
    ASSERT_TRUE(finish(done)) << bot;
  }
  EXPECT_TRUE(shell.open_dialogs().empty());
  EXPECT_EQ(screen_events(),
            std::vector<json>(3, json({{"error", "That isn't a bot Mirl knows."}})));
}

// The name goes through the shown-name rule: the tab is dropped and the leading space kept, so the
// title reads "Let  Ada use this computer?".
TEST_F(LendScreenTest, TheDialogAsksAndNotNowCancels) {
  write_agent_file(paired());
  auto done = request("b7", " Ada\t");
  ASSERT_TRUE(play_main_until([&] { return !shell.open_dialogs().empty(); }));
  const MessageDialog dialog = shell.open_dialogs().front();
  EXPECT_EQ(dialog.title, "Let  Ada use this computer?");
  EXPECT_EQ(dialog.message,
            " Ada will see this computer's screen and use its mouse and keyboard. Each action "
            "asks you first unless the task is in Bypass. Stop it any time from the menu bar.");
  EXPECT_EQ(dialog.yes_button, "Allow");
  EXPECT_EQ(dialog.no_button, "Not now");

  ASSERT_TRUE(shell.answer_dialog(false));
  ASSERT_TRUE(finish(done));
  EXPECT_EQ(screen_events(), std::vector<json>{json({{"cancelled", true}})});
  // Not now sends a cancelled event and leaves agent.json equal to what was written.
  EXPECT_EQ(load_agent_file(), paired()) << "agent.json is not touched";
}

// The file's server is made current so the pairing check passes, and a running agent means
// switching on starts nothing. The empty name shows as "This bot".
TEST_F(LendScreenTest, AllowAddsTheBotLastAndLendsTheScreen) {
  write_agent_file(paired({"b7", "b8"}));
  app.state<Server>().current.set(*paired().server);  // paired with the current server
  agent_runs();
  auto done = request("b7", "");
  ASSERT_TRUE(play_main_until([&] { return !shell.open_dialogs().empty(); }));
  EXPECT_EQ(shell.open_dialogs().front().title, "Let This bot use this computer?");
  ASSERT_TRUE(shell.answer_dialog(true));
  ASSERT_TRUE(finish(done));

  EXPECT_EQ(screen_events(),
            std::vector<json>{json({{"deviceId", "d1"}, {"name", platform::computer_name()}})});
  AgentFile file = load_agent_file();
  EXPECT_TRUE(file.screen.on);
  // Allowing b7 when it is already listed moves it to the end: {"b7","b8"} becomes {"b8","b7"}.
  EXPECT_EQ(file.screen.bots, (std::vector<std::string>{"b8", "b7"}));
  EXPECT_FALSE(shell.window("lend")) << "no permission is missing, so no lend window";
}

// With neither agent.json nor a current server, Allow ends in the sign-in failure and lending
// stays off.
TEST_F(LendScreenTest, AllowWithoutAServerSendsThePairingFailure) {
  auto done = request("b7", "Ada");
  ASSERT_TRUE(play_main_until([&] { return !shell.open_dialogs().empty(); }));
  ASSERT_TRUE(shell.answer_dialog(true));
  ASSERT_TRUE(finish(done));
  EXPECT_EQ(screen_events(), std::vector<json>{json({{"error", "Sign in to Mirl first."}})});
  EXPECT_FALSE(load_agent_file().screen.on);
}

// The navigation handler returns false for these URLs and starts the request itself. With only a
// bot in the query, the name is empty and shows as "This bot".
TEST_F(LendScreenTest, TheActionStartsTheRequestWithTheQueryValues) {
  MainWindowContext context{.app = &app, .start_origin = "http://127.0.0.1:9"};
  EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://lend-screen?bot=b7"));
  ASSERT_TRUE(play_main_until([&] { return !shell.open_dialogs().empty(); }));
  EXPECT_EQ(shell.open_dialogs().front().title, "Let This bot use this computer?");
  ASSERT_TRUE(shell.answer_dialog(false));

  // The name is form-decoded, so "+" becomes a space and "%C3%A9" becomes é. With bot given twice,
  // as "b-8" and "x_", the dialog still opens, though x_ alone would be refused.
  EXPECT_FALSE(
      on_main_navigation(context, "mirl-desktop://lend-screen?name=Bo+%C3%A9&bot=b-8&bot=x_"));
  ASSERT_TRUE(play_main_until([&] { return !shell.open_dialogs().empty(); }));
  EXPECT_EQ(shell.open_dialogs().front().title, "Let Bo \u00e9 use this computer?");
  ASSERT_TRUE(shell.answer_dialog(false));
  // Both cancelled answers arrive from tasks, so the test waits until two events are there.
  ASSERT_TRUE(play_main_until([&] { return screen_events().size() == 2; }));
  EXPECT_EQ(screen_events(), std::vector<json>(2, json({{"cancelled", true}})));
}

// A dialog dropped without an answer ends the request and sends no event at all.
TEST_F(LendScreenTest, AnUnansweredDialogSendsNothing) {
  auto done = request("b7", "Ada");
  ASSERT_TRUE(play_main_until([&] { return !shell.open_dialogs().empty(); }));
  shell.drop_dialogs();
  ASSERT_TRUE(finish(done));
  EXPECT_TRUE(screen_events().empty());
}

// Shutting the runtime down doesn't wait for the open dialog. Nothing is sent, and the test then
// gives the request up to 5 s to end before teardown.
TEST_F(LendScreenTest, AWaitingDialogDoesNotHoldTheRunTimesShutDown) {
  auto done = request("b7", "Ada");
  ASSERT_TRUE(play_main_until([&] { return !shell.open_dialogs().empty(); }));
  runtime.shutdown();  // returns although the dialog is still open
  EXPECT_EQ(shell.open_dialogs().size(), 1u);
  EXPECT_TRUE(screen_events().empty());
  done.wait_for(5s);
}

// The screen item's mark is read from agent.json when the tray is built.
TEST_F(ScreenTest, TheTrayIsBuiltWithTheFilesScreenSwitch) {
  write_agent_file(paired({}, true));
  ASSERT_TRUE(build_tray(app));
  EXPECT_TRUE(shell.tray_item("screen")->checked);
}

// The tray's screen items.
struct TrayScreenTest : ScreenTest {
  TrayScreenTest() { EXPECT_TRUE(build_tray(app)); }

  // Posted tasks run first so the tray's updates are applied. An item that isn't there reads as a
  // default entry.
  TrayMenuEntry item(std::string_view id) {
    shell.run_posted();
    return shell.tray_item(id).value_or(TrayMenuEntry{});
  }
};

// A running agent lets switching on succeed. Each click flips the saved switch, and the mark
// follows it. A switch that succeeds opens no lend window.
TEST_F(TrayScreenTest, TheScreenItemSwitchesLendingAndItsMarkFollowsTheFile) {
  write_agent_file(paired());
  agent_runs();
  shell.click_tray_item("screen");
  EXPECT_TRUE(load_agent_file().screen.on);
  EXPECT_TRUE(item("screen").checked);
  shell.click_tray_item("screen");
  EXPECT_FALSE(load_agent_file().screen.on);
  EXPECT_FALSE(item("screen").checked);
  EXPECT_FALSE(shell.window("lend"));
}

// On an unpaired computer the click fails. The reason is written to stderr with a "[mirl] screen:"
// prefix, the mark stays off, and the lend window opens at 480 × 680.
TEST_F(TrayScreenTest, TheScreenItemOnAnUnpairedComputerSaysWhyInTheLendWindow) {
  ::testing::internal::CaptureStderr();
  shell.click_tray_item("screen");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mirl] screen: Pair this computer with Mirl first.\n"), std::string::npos)
      << err;
  EXPECT_FALSE(item("screen").checked);
  auto lend = shell.window("lend");
  ASSERT_TRUE(lend);
  EXPECT_EQ(lend->spec.title, "Lend this computer");
  EXPECT_EQ(lend->spec.inner_size, (Size{480, 680}));
}

// The stop item names what is on the screen and is enabled only while a bot is there. Stopping
// switches lending off but keeps the allowed bots.
TEST_F(TrayScreenTest, ABotOnTheScreenCanBeStoppedFromTheTray) {
  write_agent_file(paired({"b7"}, true));
  apply_screen_state(app, R"({"state":"acting","bot":"Ada"})");
  EXPECT_EQ(item("screen-stop").text, "Stop: Ada is using your computer");
  EXPECT_TRUE(item("screen-stop").enabled);

  shell.click_tray_item("screen-stop");
  EXPECT_FALSE(load_agent_file().screen.on);
  EXPECT_EQ(load_agent_file().screen.bots, std::vector<std::string>{"b7"});
  EXPECT_EQ(item("screen-stop").text, "No bot is using your computer");
  EXPECT_FALSE(item("screen-stop").enabled);
  EXPECT_FALSE(item("screen").checked);
  EXPECT_FALSE(shell.window("screen-pill")->visible);
}

// The test keeps its own handle to the recording's stop flag, so it can see the click set it.
TEST_F(TrayScreenTest, ARecordingComesBeforeTheScreenInTheStopItem) {
  write_agent_file(paired({"b7"}, true));
  Recording recording;
  auto stop = recording.stop;
  app.state<Call>().recording.set(recording);
  apply_screen_state(app, R"({"state":"watching"})");
  EXPECT_TRUE(item("screen-stop").text.starts_with("Stop: Recording")) << item("screen-stop").text;

  // With a recording under way, the stop item stops the recording and leaves lending on.
  shell.click_tray_item("screen-stop");
  EXPECT_TRUE(stop->load()) << "the recording stops";
  EXPECT_TRUE(load_agent_file().screen.on) << "the screen stays lent";
}

}  // namespace
}  // namespace mirl
