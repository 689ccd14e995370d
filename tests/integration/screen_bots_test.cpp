// The lend page's list of bots that may use the screen, asked of the fixture server: the
// computers lent here, named from the server's state, marked when allowed in agent.json.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "fake_shell.hpp"
#include "fixture_server.hpp"
#include "link/server.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/agent_file.hpp"
#include "services/screen.hpp"
#include "signed_in.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

using nlohmann::json;

// Each test gets a fresh temp folder, a fake shell over it, a fixture server, a runtime and an app
// signed in to that server, with an agent file saved that names this computer d1 and gives its
// screen settings.
struct ScreenBotsTest : ::testing::Test {
  testing::TempDir dir;
  // HOME points at the temp folder while the fixture lives.
  testing::ScopedEnv home{"HOME", dir.path().string()};
  testing::FakeShell shell{dir.path()};
  testing::FixtureServer fixture;
  runtime::Runtime runtime{1, 2};
  App app;

  ScreenBotsTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    testing::sign_in(app, shell, fixture.origin(), std::chrono::milliseconds(5000));
    AgentFile file;
    file.server = fixture.origin();
    file.token = "t1";
    file.device_id = "d1";
    // Of the two allowed bots, only b2 is lent to d1 in these tests, so b9 appears in no reply and
    // b2 is the one bot marked allowed.
    file.screen = {.on = true, .bots = {"b2", "b9"}};
    EXPECT_TRUE(save_agent_file(file));
  }
  ~ScreenBotsTest() override { testing::shutdown_answering_main(shell, runtime); }

  // Asks on the run time while this thread answers the cookie reads on the main thread.
  std::expected<json, std::string> ask() {
    auto result =
        std::async(std::launch::async, [this] { return runtime.block_on(screen_bots(app)); });
    // Posted work is run every 5 ms while the task is pending; without it the main-thread cookie
    // reads would sit unrun and the future would not become ready.
    while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      shell.run_posted();
    return result.get();
  }
};

// Only entries with provider lent, deviceId d1 and a string botId count, so the cloud entry, the
// d9 entry, the numeric botId 5 and the bare string b7 are dropped. b1 is listed twice because the
// server lists it twice.
TEST_F(ScreenBotsTest, ListsTheBotsLentThisComputerInTheServersOrder) {
  fixture.script({{"method", "GET"},
                  {"path", "/api/computers"},
                  {"json", json::array({
                               {{"provider", "lent"}, {"deviceId", "d1"}, {"botId", "b1"}},
                               {{"provider", "cloud"}, {"deviceId", "d1"}, {"botId", "b3"}},
                               {{"provider", "lent"}, {"deviceId", "d9"}, {"botId", "b4"}},
                               {{"provider", "lent"}, {"deviceId", "d1"}, {"botId", 5}},
                               {{"provider", "lent"}, {"deviceId", "d1"}, {"botId", "b2"}},
                               {{"provider", "lent"}, {"deviceId", "d1"}, {"botId", "b6"}},
                               {{"provider", "lent"}, {"deviceId", "d1"}, {"botId", "b1"}},
                               "b7",
                           })}});
  // Each bot takes the name of its first match in state, so b2 keeps the empty name over Later. A
  // name that is not a string, such as b6's 6, falls back to A bot.
  fixture.script({{"method", "GET"},
                  {"path", "/api/state"},
                  {"json",
                   {{"bots", json::array({{{"id", "b1"}, {"name", "Ada"}},
                                          {{"id", "b2"}, {"name", ""}},
                                          {{"id", "b2"}, {"name", "Later"}},
                                          {{"id", "b6"}, {"name", 6}}})}}}});
  auto bots = ask();
  ASSERT_TRUE(bots) << bots.error();
  EXPECT_EQ(*bots, json::parse(R"([
    {"id": "b1", "name": "Ada", "allowed": false},
    {"id": "b2", "name": "", "allowed": true},
    {"id": "b6", "name": "A bot", "allowed": false},
    {"id": "b1", "name": "Ada", "allowed": false}
  ])"));
}

TEST_F(ScreenBotsTest, RepliesThatAreNoListsGiveNoBots) {
  fixture.script(
      {{"method", "GET"},
       {"path", "/api/computers"},
       {"json", json::array({{{"provider", "lent"}, {"deviceId", "d1"}, {"botId", "b1"}}})}});
  // A bots field that is not an array names no one, so b1 still appears under the fallback name.
  fixture.script({{"method", "GET"}, {"path", "/api/state"}, {"json", {{"bots", "none"}}}});
  auto bots = ask();
  ASSERT_TRUE(bots) << bots.error();
  EXPECT_EQ(*bots, json::parse(R"([{"id": "b1", "name": "A bot", "allowed": false}])"));

  // A computers reply that is an object rather than an array gives an empty list, not an error.
  fixture.script({{"method", "GET"}, {"path", "/api/computers"}, {"json", {{"b1", true}}}});
  bots = ask();
  ASSERT_TRUE(bots) << bots.error();
  EXPECT_EQ(*bots, json::array());
}

TEST_F(ScreenBotsTest, TheServersFailuresAreTheCommandsFailures) {
  // A failing status passes the reply's error text on as the command's error.
  fixture.script({{"method", "GET"},
                  {"path", "/api/computers"},
                  {"status", 403},
                  {"json", {{"error", "Only admins can see computers"}}}});
  auto bots = ask();
  ASSERT_FALSE(bots);
  EXPECT_EQ(bots.error(), "Only admins can see computers");

  // With the main window's cookies cleared, the command fails with the sign-in prompt.
  shell.set_cookies("main", {}, {});
  bots = ask();
  ASSERT_FALSE(bots);
  EXPECT_EQ(bots.error(), "Sign in to Mirl first: open Mirl from the tray and sign in");
}

}  // namespace
}  // namespace mirl
