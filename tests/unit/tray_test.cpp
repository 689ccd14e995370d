/*
 * Tests the tray: with_badge and tray_icon_image on 32×32 RGBA pictures, the menu that setup_app
 * builds, and refresh_tray with show_in_tray. refresh_tray counts threads whose status is exactly
 * needs_you, reads the agent file for the lending line and the screen check, and applies the
 * result to the shell's tray. Refreshes on the main thread apply at once. From another thread they
 * post one task, only when something changed, and a queued older result never overwrites a newer
 * one. TrayTest mirrors the setup fixture and adds helpers for thread statuses, menu lookups and
 * the shell's recorded tray calls.
 */
#include "desktop/tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "desktop/config.hpp"
#include "desktop/updates.hpp"
#include "fake_shell.hpp"
#include "link/server.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/agent_file.hpp"
#include "services/call_state.hpp"
#include "temp_dir.hpp"
#include "update_fixture.hpp"

namespace mirl {
namespace {

using Pixel = std::array<int, 4>;
using Kind = TrayMenuEntry::Kind;

// Builds a 32×32 picture in which every pixel has the same four RGBA bytes, stored row by row.
context::Image filled(Pixel colour) {
  context::Image image{.width = 32, .height = 32, .rgba = {}};
  for (int i = 0; i < 32 * 32; ++i) {
    for (int c : colour) image.rgba.push_back(static_cast<std::uint8_t>(c));
  }
  return image;
}

// A pixel starts at byte (y × width + x) × 4, so (24, 24) on a 32-wide picture starts at byte
// 3168. The cast to size_t comes before the multiplication.
Pixel pixel_at(const context::Image& image, int x, int y) {
  const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The badge is a disc with a white rim in the lower right corner, blended over the picture.
// Expected values are exact bytes, so any change to the blend or rounding shows here. Pixels
// outside the rim keep the original colour.
TEST(TrayBadge, MixesTheDiscAndTheRimIntoTheCorner) {
  const Pixel sand{233, 197, 143, 255};
  const auto badged = with_badge(filled(sand));
  ASSERT_EQ(badged.width, 32);
  ASSERT_EQ(badged.height, 32);
  struct Case {
    int x, y;
    Pixel expected;
  };
  const Case cases[] = {
      {24, 24, {229, 84, 75, 255}},    // the disc's middle
      {17, 24, {231, 131, 104, 255}},  // the disc's edge, red at about 0.58
      {16, 24, {246, 231, 208, 255}},  // the rim, white at about 0.58
      {24, 31, {255, 255, 255, 255}},  // the rim, cut by the bottom edge
      {31, 24, {255, 255, 255, 255}},  // and by the right edge
      {31, 31, sand},                  // beyond the rim
      {0, 0, sand},
      {10, 24, sand},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixel_at(badged, c.x, c.y), c.expected) << c.x << "," << c.y;
  }
}

// Over a fully transparent pixel the rim supplies alpha as well as colour, while the disc stays
// opaque and untouched pixels stay all zero.
TEST(TrayBadge, OnATransparentPixelTheRimSetsColourAndAlpha) {
  const auto badged = with_badge(filled({0, 0, 0, 0}));
  EXPECT_EQ(pixel_at(badged, 16, 24), (Pixel{148, 148, 148, 147}));
  EXPECT_EQ(pixel_at(badged, 24, 24), (Pixel{229, 84, 75, 255}));
  EXPECT_EQ(pixel_at(badged, 0, 0), (Pixel{0, 0, 0, 0}));
}

// The badged picture must equal with_badge applied to the plain one, byte for byte.
TEST(TrayBadge, TheBuiltInPictureIs32By32AndTakesTheBadge) {
  auto plain = tray_icon_image(false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->width, 32);
  EXPECT_EQ(plain->height, 32);
  ASSERT_EQ(plain->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(pixel_at(*plain, 0, 0)[3], 0) << "the margin is transparent";

  auto badged = tray_icon_image(true);
  ASSERT_TRUE(badged) << badged.error();
  EXPECT_EQ(badged->rgba, with_badge(*plain).rgba);
  EXPECT_EQ(pixel_at(*badged, 24, 24), (Pixel{229, 84, 75, 255}));
}

struct TrayTest : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir.path() / "home").string()};
  testing::FakeShell shell{dir.path()};
  runtime::Runtime runtime{1, 1};
  App app;

  TrayTest() {
    unsetenv("MIRL_SERVER");
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
  }
  ~TrayTest() override { testing::shutdown_answering_main(shell, runtime); }

  // The setup step with a server, so window main is built too.
  void set_up() {
    Config config;
    config.server = "http://homebox.example";
    ASSERT_TRUE(save_config(app, config));
    auto ready = setup_app(app);
    ASSERT_TRUE(ready) << ready.error();
  }

  // Replaces the Server state's map from thread id to status, which refresh_tray counts.
  void set_threads(std::map<std::string, std::string> threads) {
    app.state<Server>().threads.set(std::move(threads));
  }

  // A missing entry is reported and a default entry is returned, so callers can still read its
  // fields.
  TrayMenuEntry item(std::string_view id) const {
    auto found = shell.tray_item(id);
    EXPECT_TRUE(found) << id;
    return found.value_or(TrayMenuEntry{});
  }

  // The tray changes recorded since the index given.
  std::vector<std::string> tray_calls(std::size_t from = 0) const {
    auto calls = shell.calls();
    std::vector<std::string> found;
    for (std::size_t i = from; i < calls.size(); ++i) {
      if (calls[i].starts_with("tray ")) found.push_back(calls[i]);
    }
    return found;
  }
};

// The menu has eleven entries in a fixed order. Separators are compared by kind only. TrayMenu
// keeps the ids of the entries that later refreshes change.
TEST_F(TrayTest, SetupBuildsTheIconWithTheElevenEntriesInOrder) {
  set_up();
  auto tray = shell.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "mirl");
  EXPECT_EQ(tray->tooltip, "Mirl");
  EXPECT_EQ(tray->title, std::nullopt);
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->picture.rgba, tray_icon_image(false)->rgba);

  struct Entry {
    Kind kind;
    std::string id;
    std::string text;
    bool enabled;
  };
  const std::vector<Entry> expected = {
      {Kind::item, "open", "Open Mirl", true},
      {Kind::item, "needs", "Nothing needs you", true},
      {Kind::separator, "", "", true},
      {Kind::item, "lend", "Lend this computer\u2026", true},
      {Kind::item, "agent-state", "Not lent", false},
      {Kind::check, "screen", "Lend this computer's screen", true},
      {Kind::item, "screen-stop", "No bot is using your computer", false},
      {Kind::item, "connect", "Server and sign-in\u2026", true},
      {Kind::separator, "", "", true},
      {Kind::item, "update", "Mirl 0.0.12", false},
      {Kind::item, "quit", "Quit Mirl", true},
  };
  ASSERT_EQ(tray->menu.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = tray->menu[i];
    EXPECT_EQ(got.kind, expected[i].kind) << i;
    if (got.kind == Kind::separator) continue;
    EXPECT_EQ(got.id, expected[i].id) << i;
    EXPECT_EQ(got.text, expected[i].text) << i;
    EXPECT_EQ(got.enabled, expected[i].enabled) << i;
  }
  EXPECT_FALSE(item("screen").checked);

  auto menu = app.try_state<TrayMenu>();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->needs, "needs");
  EXPECT_EQ(menu->agent_state, "agent-state");
  EXPECT_EQ(menu->screen, "screen");
  EXPECT_EQ(menu->screen_stop, "screen-stop");
  EXPECT_EQ(menu->update, "update");
}

// The ready update is set before setup, so the first build already offers it. Clicking logs the
// install, asks the shell for one restart and clears the ready update.
TEST_F(TrayTest, AReadyUpdateIsOfferedInTheMenu) {
  app.state<Updates>().ready.set(
      ReadyUpdate{.version = "0.1.0", .package = testing::verified_fixture_package()});
  set_up();
  EXPECT_EQ(item("update").text, "Restart to update to 0.1.0");
  EXPECT_TRUE(item("update").enabled);

  ::testing::internal::CaptureStderr();
  shell.click_tray_item("update");
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The live connection started by the setup may log its own line in between.
  EXPECT_NE(("\n" + said).find("\n[mirl] updates: install 0.1.0: "), std::string::npos) << said;
  EXPECT_EQ(shell.restarts(), 1);
  EXPECT_FALSE(app.state<Updates>().ready.get());
}

// The tray is built before any window, so a failed build ends setup with its error and leaves
// neither window main nor the TrayMenu state.
TEST_F(TrayTest, ATrayThatCantBeBuiltEndsTheSetupBeforeAnyWindow) {
  Config config;
  config.server = "http://homebox.example";
  ASSERT_TRUE(save_config(app, config));
  shell.fail_next_tray_build("the tray is broken");

  auto ready = setup_app(app);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), "the tray is broken");
  EXPECT_FALSE(shell.window("main"));
  EXPECT_FALSE(app.try_state<TrayMenu>());
}

// A desktop with no tray is logged and otherwise ignored: main is built visible and the TrayMenu
// state is still registered.
TEST_F(TrayTest, WithoutATrayOnTheDesktopTheSetupSaysSoAndGoesOn) {
  shell.set_tray_available(false);
  ::testing::internal::CaptureStderr();
  set_up();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[mirl] tray: "), std::string::npos) << said;
  EXPECT_NE(said.find("can't be shown"), std::string::npos) << said;
  ASSERT_TRUE(shell.window("main"));
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(app.try_state<TrayMenu>());
}

// Without setup there is no tray, so a refresh makes no shell call and posts nothing. The Server
// state is added by hand for the thread statuses.
TEST_F(TrayTest, RefreshBeforeTheTrayExistsTouchesNothing) {
  app.manage(std::make_shared<Server>());
  set_threads({{"a", "needs_you"}});
  refresh_tray(app);
  EXPECT_TRUE(shell.calls().empty());
  EXPECT_EQ(shell.run_posted(), 0);
}

// Only the exact status needs_you counts; a change of case or a blank gives a near miss. With
// twelve needs_you threads and one done thread the count is 12. At zero there is no title and the
// tooltip is the bare name.
TEST_F(TrayTest, NeedsCountTextTitleAndTooltip) {
  set_up();
  std::map<std::string, std::string> twelve{{"other", "done"}};
  for (int i = 0; i < 12; ++i) twelve["t" + std::to_string(i)] = "needs_you";
  struct Case {
    std::string what;
    std::map<std::string, std::string> threads;
    std::string text;
    std::optional<std::string> title;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {"none", {}, "Nothing needs you", std::nullopt, "Mirl"},
      {"one",
       {{"a", "needs_you"}, {"b", "working"}},
       "1 thing needs you",
       "1",
       "Mirl: 1 thing needs you"},
      {"twelve", twelve, "12 things need you", "12", "Mirl: 12 things need you"},
      {"near misses",
       {{"a", "Needs_you"}, {"b", "needs_you "}, {"c", "NEEDS_YOU"}, {"d", " needs_you"}},
       "Nothing needs you",
       std::nullopt,
       "Mirl"},
      {"three",
       {{"a", "needs_you"}, {"b", "needs_you"}, {"c", "needs_you"}},
       "3 things need you",
       "3",
       "Mirl: 3 things need you"},
  };
  for (const auto& c : cases) {
    set_threads(c.threads);
    refresh_tray(app);
    EXPECT_EQ(item("needs").text, c.text) << c.what;
    EXPECT_EQ(shell.tray()->title, c.title) << c.what;
    EXPECT_EQ(shell.tray()->tooltip, c.tooltip) << c.what;
  }
}

// A refresh that finds the same values only sends the screen check again, recorded as "tray
// checked screen".
TEST_F(TrayTest, ASecondRefreshWithNothingChangedOnlySetsTheCheckMark) {
  set_up();
  set_threads({{"a", "needs_you"}});
  refresh_tray(app);
  ASSERT_EQ(item("needs").text, "1 thing needs you");

  const auto before = shell.calls().size();
  refresh_tray(app);
  EXPECT_EQ(tray_calls(before), std::vector<std::string>{"tray checked screen"});
}

TEST_F(TrayTest, TheFirstRefreshAppliesEvenWithNothingToCount) {
  // The setup step's start of the lending agent may already be the first refresh.
  set_up();
  refresh_tray(app);
  auto calls = tray_calls();
  EXPECT_NE(std::ranges::find(calls, "tray text needs"), calls.end());
  EXPECT_NE(std::ranges::find(calls, "tray tooltip"), calls.end());
  EXPECT_EQ(item("agent-state").text, "Not lent");
}

// A token with a folder gives "Lending is off", a token alone gives "Paired, nothing lent", and
// the empty file from setup gives "Not lent".
TEST_F(TrayTest, TheLendingLineFollowsTheLendingFile) {
  set_up();
  ASSERT_TRUE(save_agent_file({.token = "t", .folders = {{.path = "/a", .can_change = true}}}));
  refresh_tray(app);
  EXPECT_EQ(item("agent-state").text, "Lending is off");
  ASSERT_TRUE(save_agent_file({.token = "t"}));
  refresh_tray(app);
  EXPECT_EQ(item("agent-state").text, "Paired, nothing lent");
}

// Waiting for agent_file_watched keeps the write below from landing before the watch is in place.
// The file is then written directly, without save_agent_file, as another program would write it.
TEST_F(TrayTest, AChangeOfTheLendingFileByAnotherProgramRefreshesTheTray) {
  ASSERT_TRUE(save_agent_file({}));
  set_up();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!agent_file_watched()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  shell.run_posted();
  ASSERT_EQ(item("agent-state").text, "Not lent");
  std::ofstream(agent_file_path(), std::ios::trunc)
      << R"({"token": "t", "folders": [{"path": "/a", "canChange": false}]})";
  // Nothing else refreshes the tray: the watch's notice does.
  while (item("agent-state").text != "Lending is off") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    shell.run_posted();
  }
}

// A refresh on another thread changes nothing until the main thread runs the posted task.
TEST_F(TrayTest, ARefreshOnAnotherThreadIsAppliedOnTheMainThread) {
  set_up();
  set_threads({{"a", "needs_you"}, {"b", "needs_you"}});
  std::thread([this] { refresh_tray(app); }).join();
  EXPECT_EQ(item("needs").text, "Nothing needs you") << "applied off the main thread";
  shell.run_posted();
  EXPECT_EQ(item("needs").text, "2 things need you");
  EXPECT_EQ(shell.tray()->tooltip, "Mirl: 2 things need you");
}

// The queued task holds a count of 1 and the main thread has since applied 2. Running the queue
// must leave 2, and may only send the screen check again.
TEST_F(TrayTest, AnOlderRefreshWaitingForTheMainThreadNeverStepsBack) {
  set_up();
  set_threads({{"a", "needs_you"}});
  std::thread([this] { refresh_tray(app); }).join();  // waits in the main thread's queue
  set_threads({{"a", "needs_you"}, {"b", "needs_you"}});
  refresh_tray(app);  // on the main thread: at once, without waiting for the other
  EXPECT_EQ(item("needs").text, "2 things need you");

  const auto before = shell.calls().size();
  shell.run_posted();
  EXPECT_EQ(item("needs").text, "2 things need you");
  EXPECT_EQ(shell.tray()->title, "2");
  for (const auto& call : tray_calls(before)) EXPECT_EQ(call, "tray checked screen");
}

// Eight threads refresh 50 times each while the main thread raises the count from 1 to 20
// (t0..t19) and runs posted tasks. After a last refresh the tray must show 20.
TEST_F(TrayTest, ManyThreadsRefreshingEndWithTheLastValues) {
  set_up();
  std::vector<std::thread> threads;
  for (int n = 1; n <= 8; ++n) {
    threads.emplace_back([this] {
      for (int i = 0; i < 50; ++i) refresh_tray(app);
    });
  }
  for (int n = 0; n < 20; ++n) {
    std::map<std::string, std::string> statuses;
    for (int i = 0; i <= n; ++i) statuses["t" + std::to_string(i)] = "needs_you";
    set_threads(statuses);
    shell.run_posted();
  }
  for (auto& thread : threads) thread.join();
  refresh_tray(app);
  shell.run_posted();
  EXPECT_EQ(item("needs").text, "20 things need you");
  EXPECT_EQ(shell.tray()->tooltip, "Mirl: 20 things need you");
}

// run_posted's result is the number of posted tasks run. An unchanged refresh posts none, and
// several refreshes of one change post exactly one.
TEST_F(TrayTest, ARefreshFromAnotherThreadPostsOnlyAChangeAndOnlyOnce) {
  set_up();
  ASSERT_TRUE(save_agent_file({.token = "t", .device_id = "d", .folders = {{.path = "/a"}}}));
  auto refresh_on_worker = [this](int times) {
    std::thread([this, times] {
      for (int i = 0; i < times; ++i) refresh_tray(app);
    }).join();
    return shell.run_posted();
  };
  refresh_on_worker(1);
  ASSERT_EQ(item("agent-state").text, "Lending is off");

  EXPECT_EQ(refresh_on_worker(100), 0) << "nothing changed, nothing posted";

  set_threads({{"a", "needs_you"}});
  EXPECT_EQ(refresh_on_worker(3), 1);
  EXPECT_EQ(item("needs").text, "1 thing needs you");
  EXPECT_EQ(shell.tray()->title, "1");

  // agent.json is read again at every refresh: its changes show, each in one task.
  ASSERT_TRUE(save_agent_file({.token = "t", .device_id = "d", .screen = {.on = true}}));
  EXPECT_EQ(refresh_on_worker(3), 1);
  EXPECT_TRUE(item("screen").checked);
  EXPECT_EQ(item("agent-state").text, "Lending is off");

  ASSERT_TRUE(save_agent_file({.device_id = "d"}));
  EXPECT_EQ(refresh_on_worker(3), 1);
  EXPECT_FALSE(item("screen").checked);
  EXPECT_EQ(item("agent-state").text, "Not lent");

  EXPECT_EQ(refresh_on_worker(100), 0);
}

// A click flips the check in the shell. Unpaired, the handler puts it back from the file, so a
// later worker refresh finds nothing to change and posts nothing.
TEST_F(TrayTest, TheMainThreadSetsTheMarkAgainAfterAClickFlippedIt) {
  set_up();
  std::thread([this] { refresh_tray(app); }).join();
  shell.run_posted();
  // Not paired: the click flips the mark, the handler fails and puts it back from the file;
  // refreshes from a worker after that have nothing to change.
  shell.click_tray_item("screen");
  EXPECT_FALSE(item("screen").checked);
  std::thread([this] { refresh_tray(app); }).join();
  EXPECT_EQ(shell.run_posted(), 0);
  EXPECT_FALSE(item("screen").checked);
}

// A non-empty stop text enables the stop entry, prefixes it with "Stop: " and badges the icon. An
// empty one disables the entry and restores the plain icon.
TEST_F(TrayTest, WhatCanBeStoppedNamesTheItemAndBadgesTheIcon) {
  set_up();
  refresh_tray(app);
  const auto plain = tray_icon_image(false)->rgba;
  const auto badged = tray_icon_image(true)->rgba;

  show_in_tray(app, TrayShown{.lending = "Not lent", .needs = 0, .stop = "Recording (0:05)"});
  EXPECT_EQ(item("screen-stop").text, "Stop: Recording (0:05)");
  EXPECT_TRUE(item("screen-stop").enabled);
  EXPECT_EQ(shell.tray()->picture.rgba, badged);

  show_in_tray(app, TrayShown{.lending = "Lending is off", .needs = 0, .stop = ""});
  EXPECT_EQ(item("screen-stop").text, "No bot is using your computer");
  EXPECT_FALSE(item("screen-stop").enabled);
  EXPECT_EQ(shell.tray()->picture.rgba, plain);
  EXPECT_EQ(item("agent-state").text, "Lending is off");
}

// With the icon removed the menu entries still change, but no picture, title or tooltip call is
// made, so the tooltip keeps its old text.
TEST_F(TrayTest, WithoutTheIconTheItemsStillChange) {
  set_up();
  shell.remove_tray_icon();
  const auto before = shell.calls().size();
  set_threads({{"a", "needs_you"}});
  refresh_tray(app);
  EXPECT_EQ(item("needs").text, "1 thing needs you");
  for (const auto& call : tray_calls(before)) {
    EXPECT_FALSE(call == "tray picture" || call == "tray title" || call == "tray tooltip") << call;
  }
  EXPECT_EQ(shell.tray()->tooltip, "Mirl");
}

// Only a left-button click at its release shows window main; presses, other buttons, double clicks
// and pointer moves are ignored.
TEST_F(TrayTest, OnlyTheLeftButtonsReleaseShowsWindowMain) {
  set_up();
  using Event = TrayIconEvent;
  const std::vector<Event> ignored = {
      {.kind = Event::Kind::click,
       .button = Event::Button::left,
       .state = Event::ButtonState::down},
      {.kind = Event::Kind::click, .button = Event::Button::right, .state = Event::ButtonState::up},
      {.kind = Event::Kind::click,
       .button = Event::Button::middle,
       .state = Event::ButtonState::up},
      {.kind = Event::Kind::double_click, .button = Event::Button::left},
      {.kind = Event::Kind::enter},
      {.kind = Event::Kind::move},
      {.kind = Event::Kind::leave},
  };
  ASSERT_TRUE(shell.hide_window("main"));
  for (const auto& event : ignored) {
    shell.tray_icon_event(event);
    EXPECT_FALSE(shell.window("main")->visible);
  }
  shell.tray_icon_event(
      {.kind = Event::Kind::click, .button = Event::Button::left, .state = Event::ButtonState::up});
  EXPECT_TRUE(shell.window("main")->visible);
}

TEST_F(TrayTest, OpenAndNeedsShowWindowMain) {
  set_up();
  for (std::string_view id : {"open", "needs"}) {
    ASSERT_TRUE(shell.hide_window("main"));
    shell.click_tray_item(id);
    EXPECT_TRUE(shell.window("main")->visible) << id;
  }
}

TEST_F(TrayTest, LendAndConnectOpenTheirWindows) {
  set_up();
  struct Case {
    std::string id, label, title;
    Size size;
  };
  const Case cases[] = {
      {"lend", "lend", "Lend this computer", {480, 680}},
      {"connect", "connect", "Welcome to Mirl", {820, 640}},
  };
  for (const auto& c : cases) {
    shell.click_tray_item(c.id);
    auto window = shell.window(c.label);
    ASSERT_TRUE(window) << c.id;
    EXPECT_EQ(window->spec.title, c.title);
    EXPECT_EQ(window->spec.inner_size, c.size);
    EXPECT_EQ(window->spec.url, "mirl://app/" + c.label + ".html");
    EXPECT_FALSE(window->spec.resizable);
  }
}

// Unpaired, the click leaves the screen check off and opens the lend window instead.
TEST_F(TrayTest, TheScreenCheckFollowsTheFileWhateverTheClickDid) {
  set_up();
  shell.click_tray_item("screen");
  EXPECT_FALSE(item("screen").checked);
  EXPECT_TRUE(shell.window("lend"));
}

TEST_F(TrayTest, ScreenStopStopsARunningRecording) {
  set_up();
  Recording recording;
  // The stop flag is read through a pointer taken before the recording is stored, so it is the
  // same flag the tray entry sets.
  auto stop = recording.stop;
  app.state<Call>().recording.set(recording);
  show_in_tray(app, TrayShown{.lending = "Not lent", .needs = 0, .stop = "Recording"});
  shell.click_tray_item("screen-stop");
  EXPECT_TRUE(stop->load());
}

TEST_F(TrayTest, QuitEndsWithCodeZeroAndOtherIdsDoNothing) {
  set_up();
  // The live connection started by the setup reads its cookie on its own thread meanwhile.
  auto acting_calls = [this] {
    auto calls = shell.calls();
    std::erase_if(calls, [](const std::string& call) {
      return call.starts_with("cookies ") || call.starts_with("all cookies ");
    });
    return calls;
  };
  const auto before = acting_calls();
  // These ids do nothing from the menu here: update has no ready update, agent-state is disabled,
  // and unknown or empty ids are ignored.
  on_tray_menu_event(app, "update");
  on_tray_menu_event(app, "agent-state");
  on_tray_menu_event(app, "no-such-item");
  on_tray_menu_event(app, "");
  EXPECT_EQ(acting_calls(), before);
  EXPECT_EQ(shell.exit_code(), std::nullopt);

  // The quit waits for the uploads on the run time, so the exit comes from there.
  shell.click_tray_item("quit");
  // The exit comes from the runtime after the uploads are waited for, so the exit code is polled
  // for up to 500 × 10 ms.
  for (int i = 0; i < 500 && !shell.exit_code(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shell.exit_code(), 0);
}

}  // namespace
}  // namespace mirl
