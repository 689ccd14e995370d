/*
 * Tests setup_app against a fake shell and a one-worker runtime: how the server is chosen
 * (environment override, saved config, this-computer, none), which windows open, how often the
 * config file is read and saved, and how the run-event handlers treat window closes and exit
 * requests. Each SetupTest gets its own temporary folder with HOME pointed inside it, and
 * MIRL_SERVER is cleared before and after each test so an override never leaks into the next.
 * ConfigFileWatch counts opens and renamed-in saves of desktop.json through inotify, so tests can
 * assert how many reads and writes setup does.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ranges>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/run_events.hpp"
#include "app/startup.hpp"
#include "desktop/config.hpp"
#include "fake_shell.hpp"
#include "link/server.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/agent.hpp"
#include "services/agent_state.hpp"
#include "services/call_state.hpp"
#include "services/local_state.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

TEST(ServerOverride, AcceptsOnlyWebAddresses) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"localhost:3000", "http://localhost:3000"},
      {" HTTPS://HomeBox:443/app ", "https://homebox"},
      {"this-computer", "http://this-computer"},
      {"ftp://homebox", std::nullopt},
      {"", std::nullopt},
      {std::string("http://bad\xff.example"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(server_override(c.value), c.expected) << *c.value;
}

// Members are built in declaration order and destroyed in reverse. The folder therefore exists
// before HOME points into it, and it is removed only after the app, runtime and shell are gone.
struct SetupTest : ::testing::Test {
  testing::TempDir dir;
  // Anything the code keeps under HOME lands inside the temporary folder and is removed with it.
  testing::ScopedEnv home{"HOME", (dir.path() / "home").string()};
  testing::FakeShell shell{dir.path()};
  runtime::Runtime runtime{1, 1};
  App app;

  // The shell and runtime are attached before the states are registered. Clearing MIRL_SERVER
  // keeps a value from the outer environment from changing which server the tests expect.
  SetupTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    unsetenv("MIRL_SERVER");
  }
  // The override is cleared again so a test that set it leaves nothing behind. The destructor body
  // runs before any member is destroyed, so the shell and runtime still exist here.
  ~SetupTest() override {
    unsetenv("MIRL_SERVER");
    testing::shutdown_answering_main(shell, runtime);
  }
  // An ASSERT inside a helper only returns from the helper; the test itself goes on after a failed
  // save.
  void write(const Config& config) { ASSERT_TRUE(save_config(app, config)); }
};

// The override wins over config.server and is written to it, while the servers list is left as it
// was. The resource and runtime folders follow the temporary folder given to the fake shell.
TEST_F(SetupTest, EnvironmentServerReplacesTheConfiguredOneAndIsSaved) {
  Config config;
  config.server = "http://old.example";
  config.servers = {"http://older.example"};
  write(config);
  setenv("MIRL_SERVER", "  homebox:3000 ", 1);

  ASSERT_TRUE(setup_app(app));
  Config saved = load_config(app);
  EXPECT_EQ(saved.server, "http://homebox:3000");
  EXPECT_EQ(saved.servers, std::vector<std::string>{"http://older.example"});
  EXPECT_EQ(current_server(app), "http://homebox:3000");
  ASSERT_TRUE(shell.window("main"));
  EXPECT_EQ(shell.window("main")->spec.url, "http://homebox:3000");
  EXPECT_EQ(app.state<Call>().uploads.load(), 0);
  EXPECT_FALSE(app.state<Call>().recording.get());
  EXPECT_EQ(resource_dir(), dir.path() / "resource");
  EXPECT_EQ(runtime_dir(), dir.path() / "data" / "this-computer" / "runtime");
}

// An override that server_override refuses changes nothing. The serialized config stays identical,
// and the file's own server is used.
TEST_F(SetupTest, InvalidEnvironmentServerIsIgnoredSilently) {
  Config config;
  config.server = "http://old.example";
  write(config);
  std::string before = serialize_config(load_config(app));
  setenv("MIRL_SERVER", "ftp://homebox", 1);

  ASSERT_TRUE(setup_app(app));
  EXPECT_EQ(serialize_config(load_config(app)), before);
  EXPECT_EQ(current_server(app), "http://old.example");
}

// The this-computer choice gives no current server and opens no window straight after setup.
TEST_F(SetupTest, ThisComputerStartsWithNoServerAndNoWindow) {
  Config config;
  config.server = "this-computer";
  write(config);
  ASSERT_TRUE(setup_app(app));
  EXPECT_EQ(current_server(app), std::nullopt);
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_FALSE(shell.has_window("connect"));
}

// PATH points at a folder that doesn't exist, BUN_PATH is unset and HOME is the bare temporary
// folder, so starting on this computer cannot find what it needs. The connect window then arrives
// through posted work, so the loop runs posted tasks for up to 1000 × 10 ms.
TEST_F(SetupTest, ThisComputerThatCantStartOpensTheConnectWindowAfterwards) {
  Config config;
  config.server = "this-computer";
  write(config);
  // No Bun anywhere: the start task fails and says so.
  const char* path = std::getenv("PATH");
  const std::string saved_path = path ? path : "";
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  setenv("PATH", (dir.path() / "nothing").c_str(), 1);
  unsetenv("BUN_PATH");
  setenv("HOME", dir.path().c_str(), 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_app(app));
  for (int i = 0; i < 1000 && !shell.has_window("connect"); ++i) {
    shell.run_posted();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string logged = ::testing::internal::GetCapturedStderr();
  // PATH and HOME are put back by hand because they were changed with setenv, not with a
  // ScopedEnv.
  setenv("PATH", saved_path.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
  EXPECT_TRUE(shell.has_window("connect"));
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_NE(logged.find("[mirl] this computer: Mirl on this computer needs Bun."),
            std::string::npos)
      << logged;
}

// With no server at all, the connect window is already open when setup_app returns, without
// running any posted task.
TEST_F(SetupTest, NoServerOpensTheConnectWindow) {
  ASSERT_TRUE(setup_app(app));
  EXPECT_EQ(current_server(app), std::nullopt);
  EXPECT_TRUE(shell.has_window("connect"));
  EXPECT_FALSE(shell.has_window("main"));
}

// A plain file sits where the config folder would be, so creating the folder and every save fail.
// Setup still succeeds, and the override serves as the current server for this run.
TEST_F(SetupTest, EnvironmentServerHoldsForTheRunWhenTheFileCantBeWritten) {
  std::filesystem::create_directories(dir.path());
  // A file where the config folder should be: every save fails.
  { std::ofstream(dir.path() / "config") << "x"; }
  setenv("MIRL_SERVER", "http://homebox", 1);
  ASSERT_TRUE(setup_app(app));
  EXPECT_EQ(current_server(app), "http://homebox");
}

// Counts what happens to desktop.json in the config folder: opens of the file itself, and
// saves (a finished save renames its temporary file over it).
class ConfigFileWatch {
 public:
  // The descriptor is non-blocking so opens_and_saves can drain the queue and stop when read has
  // nothing left instead of waiting. The folder is watched rather than the file because a save
  // renames a new file over desktop.json, which shows up as IN_MOVED_TO in the folder.
  explicit ConfigFileWatch(const std::filesystem::path& folder)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    std::filesystem::create_directories(folder);
    watch_ = inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_MOVED_TO);
  }
  ~ConfigFileWatch() { ::close(fd_); }
  // Both inotify_init1 and inotify_add_watch must have succeeded, or no event will ever be
  // counted.
  bool ready() const { return fd_ >= 0 && watch_ >= 0; }
  // Every event since the last call.
  std::pair<int, int> opens_and_saves() {
    int opens = 0;
    int saves = 0;
    // The buffer is aligned for inotify_event because the records are read in place through
    // reinterpret_cast.
    alignas(inotify_event) char buffer[16384];
    // The loop ends when read returns 0 or -1, which on this non-blocking descriptor means the
    // queue is empty.
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // len is 0 for events on the watched folder itself. Otherwise name is padded with NULs, so
        // the string_view stops at the first one.
        if (event->len > 0 && std::string_view(event->name) == "desktop.json") {
          if (event->mask & IN_OPEN) ++opens;
          if (event->mask & IN_MOVED_TO) ++saves;
        }
        // Each record is a fixed header followed by len bytes of name, terminator and padding.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return {opens, saves};
  }

 private:
  int fd_;
  int watch_ = -1;
};

// The watch starts after write, so the fixture's own save isn't counted. Setup saves the override
// even though it names the same server, and building window main clears open_workspace: one open,
// two saves.
TEST_F(SetupTest, ReadsTheFileOnceAndSavesOnlyWhatTheStepsAskFor) {
  Config config;
  config.server = "http://homebox";
  config.open_workspace = "acme";
  write(config);
  ConfigFileWatch watch(dir.path() / "config");
  ASSERT_TRUE(watch.ready());

  // The override is written even though the file already names that server, and the
  // window's build clears the workspace: two saves, one read.
  setenv("MIRL_SERVER", "http://homebox", 1);
  ASSERT_TRUE(setup_app(app));
  EXPECT_EQ(watch.opens_and_saves(), (std::pair{1, 2}));
  ASSERT_TRUE(shell.window("main"));
  // The workspace reaches the window through its init script before it is cleared from the file.
  EXPECT_NE(shell.window("main")->spec.init_script.find("openWorkspace: \"acme\""),
            std::string::npos);
  Config expected = config;
  expected.open_workspace.reset();
  EXPECT_EQ(load_config(app), expected);
}

// With no override and nothing to clear, setup reads the file once and writes nothing.
TEST_F(SetupTest, WithNothingToChangeNothingIsSaved) {
  Config config;
  config.server = "http://homebox";
  write(config);
  ConfigFileWatch watch(dir.path() / "config");
  ASSERT_TRUE(watch.ready());
  ASSERT_TRUE(setup_app(app));
  EXPECT_EQ(watch.opens_and_saves(), (std::pair{1, 0}));
  EXPECT_EQ(shell.window("main")->spec.url, "http://homebox");
}

// Leftover desktop.json.tmp-* and agent.json.tmp-* files are removed by setup, while unrelated
// files are kept.
TEST_F(SetupTest, StaleSavesGoBeforeAnythingIsSaved) {
  const auto folder = dir.path() / "config";
  Config config;
  config.server = "http://old.example";
  write(config);
  for (auto name : {"desktop.json.tmp-Ab12Cd", "desktop.json.tmp-xYz789"})
    std::ofstream(folder / name) << "{\"server\": \"http://torn";
  std::ofstream(folder / "notes.txt") << "mine";
  // agent.json's copies hold the agent's token; they go too.
  const auto agent_folder = agent_file_path().parent_path();
  ASSERT_TRUE(save_agent_file({.server = "http://homebox"}));  // unpaired: no agent starts
  for (auto name : {"agent.json.tmp-Ab12Cd", "agent.json.tmp-000000"})
    std::ofstream(agent_folder / name) << "{\"token\": \"secr";
  // agent.json.tmp-notes survives, which shows that a name merely starting with the temporary
  // prefix isn't removed.
  std::ofstream(agent_folder / "agent.json.tmp-notes") << "mine";
  setenv("MIRL_SERVER", "http://homebox", 1);

  ASSERT_TRUE(setup_app(app));
  // directory_iterator gives no fixed order, so the names are sorted before comparing.
  auto names_in = [](const std::filesystem::path& at) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(at))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  };
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"desktop.json", "notes.txt"}));
  EXPECT_EQ(names_in(agent_folder),
            (std::vector<std::string>{"agent.json", "agent.json.tmp-notes"}));
  EXPECT_EQ(load_config(app).server, "http://homebox");
  EXPECT_EQ(load_agent_file().server, "http://homebox");
}

// Setup starts the server connection in the background. Its first attempt shows up as a cookies
// call for window main, so the loop runs posted tasks for up to 500 × 10 ms until that call is
// recorded.
TEST_F(SetupTest, StartsTheServerConnection) {
  Config config;
  config.server = "http://127.0.0.1:9";
  write(config);
  ASSERT_TRUE(setup_app(app));
  // Its first attempt asks window main for the server's cookies.
  bool asked = false;
  for (int i = 0; i < 500 && !asked; ++i) {
    shell.run_posted();
    auto calls = shell.calls();
    asked = std::ranges::find(calls, "cookies main http://127.0.0.1:9") != calls.end();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(asked);
}

// A paired agent file makes setup try to start the agent. With no runtime on PATH and an entry
// file that doesn't exist, the start fails, but setup still succeeds and the tray and main window
// are built.
TEST_F(SetupTest, AnAgentThatCantStartIsOneLineAndTheStepGoesOn) {
  ASSERT_TRUE(save_agent_file({.token = "t"}));
  testing::ScopedEnv no_bun{"BUN_PATH", std::nullopt};
  testing::ScopedEnv path{"PATH", (dir.path() / "empty").string()};
  testing::ScopedEnv entry{"MIRL_AGENT_ENTRY", (dir.path() / "index.ts").string()};
  write({.server = "http://homebox"});
  ::testing::internal::CaptureStderr();
  auto ready = setup_app(app);
  // stderr capture ends before the ASSERT so a failed assertion can't leave capture on.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ready) << ready.error();
  // The connection task started by the step may log its own first attempt meanwhile.
  std::vector<std::string> lending_lines;
  // Only lines starting with the lending prefix are kept, and exactly one is expected.
  for (auto line : std::views::split(std::string_view(err), '\n')) {
    std::string_view text(line.begin(), line.end());
    if (text.starts_with("[mirl] lending:")) lending_lines.emplace_back(text);
  }
  EXPECT_EQ(lending_lines,
            std::vector<std::string>{"[mirl] lending: Lending needs Bun on this computer. Install "
                                     "it from https://bun.sh, then try again."})
      << err;
  EXPECT_TRUE(shell.tray());
  EXPECT_TRUE(shell.has_window("main"));
}

// RunEventsTest keeps the setup fixture but never calls setup_app; tests build the windows they
// need.
struct RunEventsTest : SetupTest {};

// Closing main keeps the window but hides it, returns true and records told_tray in the config.
// The tray notice is sent only while told_tray is unset, so the second close adds no notification.
TEST_F(RunEventsTest, ClosingMainHidesItAndTellsOnce) {
  ASSERT_TRUE(shell.build_window({.label = "main"}));
  EXPECT_TRUE(on_main_window_event(app, "main"));
  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_TRUE(load_config(app).told_tray);
  ASSERT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(shell.notifications()[0],
            (std::pair<std::string, std::string>{
                "Mirl is still running",
                "So it can tell you when a bot needs you. Open it again from its icon in the "
                "tray."}));

  ASSERT_TRUE(shell.show_window("main"));
  EXPECT_TRUE(on_main_window_event(app, "main"));
  EXPECT_EQ(shell.notifications().size(), 1u);
}

// Labels are compared exactly, so "Main" and "main2" close like any other window and send no
// notice.
TEST_F(RunEventsTest, OtherWindowsCloseNormally) {
  for (std::string label : {"connect", "Main", "main2", "lend"}) {
    EXPECT_FALSE(on_main_window_event(app, label)) << label;
  }
  EXPECT_TRUE(shell.notifications().empty());
}

// The config folder is blocked by a file, so told_tray is never saved and every close of main
// sends the notice again: two closes, two notifications.
TEST_F(RunEventsTest, UnsavedToldTrayTellsAgain) {
  { std::ofstream(dir.path() / "config") << "x"; }
  ASSERT_TRUE(shell.build_window({.label = "main"}));
  on_main_window_event(app, "main");
  on_main_window_event(app, "main");
  EXPECT_EQ(shell.notifications().size(), 2u);
}

// An exit request with no code is refused and sets no exit code. One with a code ends the run and
// takes the agent child out of the state.
TEST_F(RunEventsTest, OnlyAnExitWithACodeEndsTheProgramAndItStopsTheChildren) {
  shell.set_handlers({.run_event = [this](const RunEvent& e) { return on_run_event(app, e); }});
  EXPECT_FALSE(shell.request_exit(std::nullopt));
  EXPECT_FALSE(shell.exit_code());

  // The child waits in pause until a signal arrives. _exit keeps it from running the test
  // framework's exit handlers.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  app.state<Agent>().child.set(platform::ChildProcess(child));
  EXPECT_TRUE(shell.request_exit(3));
  EXPECT_EQ(shell.exit_code(), 3);
  EXPECT_FALSE(app.state<Agent>().child.with([](auto& c) { return c.has_value(); }));
  // Killed, and reaped off this thread: the exit doesn't wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // kill(pid, 0) still succeeds on an unreaped zombie. Polling for up to 10 s until it fails shows
  // the child was both killed and reaped without the exit waiting for it.
  while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(::kill(child, 0), -1);
}

}  // namespace
}  // namespace mirl
