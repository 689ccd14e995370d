/*
 * Checks the desktop window logic against a FakeShell: the places JSON, the start page, the
 * injected desktop info script, and how the main and connect windows are built, reused, focused
 * and rebuilt. MainWindowTest wires an App to the fake shell, registers the startup states and a
 * Server state. set_current writes that state's current address, which becomes the main window's
 * URL, and write saves a Config through the app so show_main_window reads it back. The threaded
 * cases use pump_until to run the shell's posted main-thread work while another thread waits.
 */
#include "desktop/main_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "fake_shell.hpp"
#include "link/server.hpp"
#include "services/local_state.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

using nlohmann::ordered_json;

struct MainWindowTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  App app;

  MainWindowTest() {
    app.attach(shell);
    register_startup_states(app);
    app.manage(std::make_shared<Server>());
  }
  // Sets the address show_main_window loads. The tests that check spec.url show that this value,
  // not config.server, becomes the main window's URL.
  void set_current(std::optional<std::string> server) { app.state<Server>().current.set(server); }
  // Uses ASSERT inside a void helper, so a failed save ends only this helper and the test goes on.
  void write(const Config& config) { ASSERT_TRUE(save_config(app, config)); }
};

// The order is this-computer first, then the listed servers with loopback ones dropped, then
// config.server when it isn't already listed, and the cloud entry last with empty workspaces.
// "current" marks the entry equal to config.server.
TEST(PlacesJson, LoopbackServersAreSkippedAndTheCloudComesLast) {
  Config config;
  config.servers = {"http://localhost:3000", "https://a.example"};
  config.server = "https://b.example";
  ordered_json expected = ordered_json::parse(R"([
    {"id": "this-computer", "kind": "computer", "current": false},
    {"id": "https://a.example", "kind": "server", "current": false},
    {"id": "https://b.example", "kind": "server", "current": true},
    {"id": "https://app.mirl.example", "kind": "cloud", "current": false, "workspaces": []}
  ])");
  EXPECT_EQ(places_json(config), expected);

  // Once the current server is already in the list it isn't added a second time: this-computer,
  // a.example and the cloud make 3 entries.
  config.server = "https://a.example";
  auto places = places_json(config);
  ASSERT_EQ(places.size(), 3u);
  EXPECT_EQ(places[1]["id"], "https://a.example");
  EXPECT_EQ(places[1]["current"], true);
}

TEST(PlacesJson, CloudEntryCarriesWorkspacesAndExactTextsCount) {
  Config config;
  config.server = "this-computer";
  // An exact CLOUD_ADDRESS entry folds into the cloud entry, while the form with a trailing slash
  // stays a server. That gives 3 places.
  config.servers = {std::string(CLOUD_ADDRESS) + "/", std::string(CLOUD_ADDRESS)};
  config.cloud_workspaces = {{"acme", "Acme"}, {"zed", "Zed & Co"}};
  auto places = places_json(config);
  ASSERT_EQ(places.size(), 3u);
  EXPECT_EQ(places[0]["current"], true);
  EXPECT_EQ(places[1]["kind"], "server");  // the trailing slash makes it another place
  EXPECT_EQ(places[2]["kind"], "cloud");
  EXPECT_EQ(
      places[2]["workspaces"],
      ordered_json::parse(R"([{"slug":"acme","name":"Acme"},{"slug":"zed","name":"Zed & Co"}])"));
}

// A cloud address, with or without a trailing slash, goes to /signin. A local server with a key
// goes to the local auth path carrying that key, and without a key to its bare URL. Any other
// server ignores the key.
TEST(StartPage, FollowsTheServerKind) {
  Config plain;
  Config local;
  local.server = "this-computer";
  local.local_port = 4100;
  std::string cloud(CLOUD_ADDRESS);
  EXPECT_EQ(start_page(cloud, plain, std::nullopt), cloud + "/signin");
  EXPECT_EQ(start_page(cloud + "/", plain, std::nullopt), cloud + "/signin");
  EXPECT_EQ(start_page("http://127.0.0.1:4100", local, "k123"),
            "http://127.0.0.1:4100/api/auth/local?key=k123");
  EXPECT_EQ(start_page("http://127.0.0.1:4100", local, std::nullopt), "http://127.0.0.1:4100");
  EXPECT_EQ(start_page("http://homebox:3000", plain, "k123"), "http://homebox:3000");
}

// The script starts with the system and places and ends with the flags in a fixed order. The quote
// in openWorkspace is escaped with a backslash, and moving is null unless the second argument is
// true.
TEST(DesktopInfoScript, WritesEveryKeyInOrder) {
  Config config;
  config.onboarded = true;
  config.open_workspace = "ac\"me";
  config.moving = "acme";
  std::string script = desktop_info_script(config, false);
  EXPECT_TRUE(script.starts_with("window.__MIRL_DESKTOP__ = { system: \"linux\", places: [{"));
  EXPECT_TRUE(
      script.ends_with("signIn: true, lend: true, chime: true, open: true, onboarded: true, "
                       "openWorkspace: \"ac\\\"me\", moving: null };"));
  EXPECT_TRUE(desktop_info_script(config, true).ends_with("moving: \"acme\" };"));
}

// With no server configured, only the connect window is built, with a fixed size that can't be
// resized or minimised. Once this-computer is saved as the server, this call builds neither
// window.
TEST_F(MainWindowTest, NoServerOpensConnectUnlessThisComputerStarts) {
  show_main_window(app);
  auto connect = shell.window("connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->spec.title, "Welcome to Mirl");
  EXPECT_EQ(connect->spec.inner_size, (Size{820, 640}));
  EXPECT_FALSE(connect->spec.resizable);
  EXPECT_FALSE(connect->spec.minimizable);
  EXPECT_FALSE(shell.has_window("main"));

  ASSERT_TRUE(shell.destroy_window("connect"));
  Config config;
  config.server = "this-computer";
  write(config);
  show_main_window(app);
  EXPECT_FALSE(shell.has_window("connect"));
  EXPECT_FALSE(shell.has_window("main"));
}

// Building main moves open_workspace into the init script and clears it from the saved config, so
// it is used on one build only.
TEST_F(MainWindowTest, BuildsMainWithTheStartScriptAndConsumesOpenWorkspace) {
  Config config;
  config.server = "http://homebox:3000";
  config.open_workspace = "acme";
  write(config);
  set_current("http://homebox:3000");

  show_main_window(app);
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->spec.url, "http://homebox:3000");
  EXPECT_EQ(main->spec.title, "Mirl");
  EXPECT_EQ(main->spec.inner_size, (Size{1280, 820}));
  EXPECT_EQ(main->spec.min_inner_size, (Size{720, 480}));
  EXPECT_TRUE(main->spec.persistent_profile);
  EXPECT_NE(main->spec.init_script.find("openWorkspace: \"acme\""), std::string::npos);
  EXPECT_FALSE(load_config(app).open_workspace);

  // A second call shows the window and builds nothing, even for another server.
  set_current("http://other:1");
  ASSERT_TRUE(shell.hide_window("main"));
  show_main_window(app);
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_EQ(shell.window("main")->spec.url, "http://homebox:3000");
}

// The URL is the current local address plus the auth path with the key held in the Local state.
TEST_F(MainWindowTest, ThisComputerOpensWithTheLocalKey) {
  Config config;
  config.server = "this-computer";
  config.local_port = 4100;
  write(config);
  set_current("http://127.0.0.1:4100");
  app.state<Local>().key.set("0123456789abcdef0123456789abcdef");
  show_main_window(app);
  ASSERT_TRUE(shell.window("main"));
  EXPECT_EQ(shell.window("main")->spec.url,
            "http://127.0.0.1:4100/api/auth/local?key=0123456789abcdef0123456789abcdef");
}

// Both calls name the same label: the shell records one build, and the second call focuses the
// window it finds.
TEST_F(MainWindowTest, OpenWindowFocusesAnExistingWindow) {
  open_window(app, "lend", "Lend this computer", 480, 680);
  open_window(app, "lend", "Lend this computer", 480, 680);
  auto calls = shell.calls();
  EXPECT_EQ(std::ranges::count(calls, std::string("build lend")), 1);
  EXPECT_TRUE(shell.window("lend")->focused);
}

// Plays the main thread while reopen_main_window's waiting thread runs.
void pump_until(testing::FakeShell& shell, const std::function<bool()>& done) {
  // There are at most 2000 rounds of 5 ms, about 10 s, and each round runs whatever the waiting
  // thread posted to the main thread.
  for (int i = 0; i < 2000 && !done(); ++i) {
    shell.run_posted();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// reopen_main_window returns before the rebuild. The pump waits until main carries the new
// address, and by then the open connect window has been closed.
TEST_F(MainWindowTest, ReopenRebuildsMainForTheNewServerAndClosesConnect) {
  Config config;
  config.server = "http://a.example";
  write(config);
  set_current("http://a.example");
  show_main_window(app);
  open_window(app, "connect", "Welcome to Mirl", 820, 640);

  set_current("http://b.example");
  ASSERT_TRUE(reopen_main_window(app));
  pump_until(shell, [&] {
    auto main = shell.window("main");
    return main && main->spec.url == "http://b.example";
  });
  ASSERT_TRUE(shell.window("main"));
  EXPECT_EQ(shell.window("main")->spec.url, "http://b.example");
  EXPECT_FALSE(shell.has_window("connect"));
}

// With no main window present, wait_for_main_window_gone returns after one lookup. Its posted work
// is run only by the final run_posted after the join, and that work builds main.
TEST_F(MainWindowTest, WaitingThreadPostsAfterItsFirstLookupWhenMainIsGone) {
  set_current("http://a.example");
  std::atomic<bool> finished = false;
  std::thread waiting([&] {
    wait_for_main_window_gone(app);
    finished = true;
  });
  pump_until(shell, [&] { return finished.load(); });
  waiting.join();
  shell.run_posted();
  EXPECT_TRUE(shell.has_window("main"));
}

}  // namespace
}  // namespace mirl
