/*
 * Checks the call-recording service against a fake shell and a real runtime: how a meeting id
 * becomes one URL path segment, status texts, where the pill window sits, and the life of the
 * recording slot. The CallTest fixture puts a recording straight into the Call state's slot with
 * claim. The tests then drive the public functions (label, stop, clear, commands, exit, start,
 * ticker, quit) and read back what the fake shell recorded: windows, posted main-thread tasks,
 * notifications and exit code. Window work only shows up after run_posted runs what was posted to
 * the main thread. The last group drives update_pill_window directly on a bare App.
 */
#include "services/call.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/run_events.hpp"
#include "app/startup.hpp"
#include "desktop/commands.hpp"
#include "desktop/pills.hpp"
#include "fake_shell.hpp"
#include "link/server.hpp"
#include "net/http_status.hpp"
#include "runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each id must come out as exactly one segment. Characters other than letters, digits and - _ . ~
// are percent-encoded byte by byte in upper-case hex, the percent sign included, so %2F stays
// literal. Ids that are wholly "." or ".." have their dots encoded so they can't act as dot
// segments, while dots inside a longer id stay.
TEST(MeetingPath, TheIdStaysOneSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m1", "/api/meetings/m1"},
      {"a-b_c.d~e", "/api/meetings/a-b_c.d~e"},
      {"a/b", "/api/meetings/a%2Fb"},
      {"a?b=c", "/api/meetings/a%3Fb%3Dc"},
      {"a#b", "/api/meetings/a%23b"},
      {"100%", "/api/meetings/100%25"},
      {"%2F", "/api/meetings/%252F"},
      {"../start", "/api/meetings/..%2Fstart"},
      {"..", "/api/meetings/%2E%2E"},
      {".", "/api/meetings/%2E"},
      {"a..b", "/api/meetings/a..b"},
      {"a b+c", "/api/meetings/a%20b%2Bc"},
      {"caf\xc3\xa9", "/api/meetings/caf%C3%A9"},
      {std::string("a\0b", 3), "/api/meetings/a%00b"},
  };
  for (const auto& [id, path] : cases) EXPECT_EQ(meeting_path(id), path) << id;
}

// Codes outside the table, above or below the known range alike, still give their number, followed
// by a fixed unknown-code phrase.
TEST(StatusText, NumberAndStandardPhrase) {
  EXPECT_EQ(net::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(net::status_text(409), "409 Conflict");
  EXPECT_EQ(net::status_text(413), "413 Content Too Large");
  EXPECT_EQ(net::status_text(511), "511 Network Authentication Required");
  EXPECT_EQ(net::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(net::status_text(0), "0 <unknown status code>");
}

// Each expected x is the monitor's x plus (width ÷ scale − 360) ÷ 2, where 360 is the pill width
// checked in PillWindowTest. For example, 2560 ÷ 1.25 = 2048 and (2048 − 360) ÷ 2 = 844, while
// 1280 wide at x 1920 gives 1920 + 460. No monitor and a zero scale factor both land on the same
// fallback, 540.
TEST(PillPosition, CentredAtTheTopOfThePrimaryMonitor) {
  struct Case {
    std::optional<Monitor> monitor;
    Point expected;
  };
  const std::vector<Case> cases = {
      {Monitor{.size = {1920, 1080}, .scale_factor = 1.0}, {780, 6}},
      {Monitor{.size = {2560, 1440}, .scale_factor = 1.25}, {844, 6}},
      {Monitor{.size = {3840, 2160}, .scale_factor = 2.0}, {780, 6}},
      {Monitor{.position = {1920, 0}, .size = {1280, 1024}, .scale_factor = 1.0}, {1920 + 460, 6}},
      {std::nullopt, {540, 6}},
      {Monitor{.size = {1920, 1080}, .scale_factor = 0.0}, {540, 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(pill_position(c.monitor), c.expected);
}

// dir is declared before shell because the fake shell is built on its path, and members are built
// in declaration order. The destructor shuts the runtime down first, while the app and shell it
// was attached to still exist.
struct CallTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  App app;
  runtime::Runtime runtime{2, 2};

  CallTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    // Both Server and Call are managed states; the start tests read and set the Server's current
    // address.
    app.manage(std::make_shared<Server>());
    app.manage(std::make_shared<Call>());
  }
  ~CallTest() override { runtime.shutdown(); }

  Call& call() { return app.state<Call>(); }
  // Puts a recording that started `ago` into the slot; its stop flag.
  StopFlag claim(std::chrono::steady_clock::duration ago = 0s) {
    Recording recording;
    recording.started = std::chrono::steady_clock::now() - ago;
    // Setting the slot replaces whatever recording was there, which is why the label test can
    // claim again for each case.
    call().recording.set(recording);
    return recording.stop;
  }
  // Returns nullopt when no handler knows the name. Otherwise it returns the reply the handler
  // gave through the callback, which is only seen here if it came before invoke_handler returned,
  // as it does for the pill commands.
  std::optional<std::expected<json, std::string>> invoke(std::string name) {
    std::optional<std::expected<json, std::string>> reply;
    bool known = invoke_handler(app, CommandCall{.name = std::move(name),
                                                 .args = json::object(),
                                                 .reply = [&](auto answer) { reply = answer; }});
    if (!known) return std::nullopt;
    return reply;
  }
};

// With the slot empty there is no label. Minutes are not carried into hours: 3600 s reads 60:00
// and 750 s reads 12:30, with seconds always two digits.
TEST_F(CallTest, LabelCountsWholeMinutesAndSeconds) {
  EXPECT_FALSE(recording_label(app));
  const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
      {0s, "0:00"}, {7s, "0:07"}, {59s, "0:59"}, {750s, "12:30"}, {3600s, "60:00"},
  };
  for (const auto& [ago, shown] : cases) {
    claim(ago);
    EXPECT_EQ(recording_label(app), "Recording your call \u00b7 " + shown);
  }
}

// The first stop sets the flag, empties the slot and posts a hide. The second finds nothing, so it
// posts no task and makes no shell call.
TEST_F(CallTest, StopTakesTheRecordingOutOnceAndHidesThePill) {
  StopFlag stop = claim(3s);
  refresh_call_pill(app);
  shell.run_posted();
  ASSERT_TRUE(shell.window("call-pill"));
  EXPECT_TRUE(shell.window("call-pill")->visible);

  stop_recording(app);
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(is_recording(app));
  shell.run_posted();
  ASSERT_TRUE(shell.window("call-pill"));  // hidden, never destroyed
  EXPECT_FALSE(shell.window("call-pill")->visible);

  auto before = shell.calls().size();
  stop_recording(app);  // nothing left to stop
  EXPECT_EQ(shell.run_posted(), 0);
  EXPECT_EQ(shell.calls().size(), before);
}

// clear_recorder only empties the slot if the slot still holds the given flag, so an old recorder
// finishing late can't clear a newer one.
TEST_F(CallTest, ClearRecorderLeavesANewerRecordingAlone) {
  StopFlag old_flag = claim();
  stop_recording(app);
  StopFlag newer = claim();
  clear_recorder(app, old_flag);
  EXPECT_TRUE(is_recording(app));
  EXPECT_FALSE(newer->load());
  clear_recorder(app, newer);
  EXPECT_FALSE(is_recording(app));
}

// With nothing recording, both commands answer null. While recording, call_pill gives the label
// and a paused flag (65 s reads 1:05), and call_stop stops the recording and answers null.
TEST_F(CallTest, PillCommandsAnswerInline) {
  EXPECT_EQ(invoke("call_pill"), json(nullptr));
  EXPECT_EQ(invoke("call_stop"), json(nullptr));
  StopFlag stop = claim(65s);
  EXPECT_EQ(invoke("call_pill"),
            (json{{"text", "Recording your call \u00b7 1:05"}, {"paused", false}}));
  EXPECT_EQ(invoke("call_stop"), json(nullptr));
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(invoke("call_pill"), json(nullptr));
}

// An upload is marked as running, yet the exit request is allowed at once, and the run-event
// handler has already stopped and cleared the recording.
TEST_F(CallTest, ExitStopsTheRecordingWithoutWaiting) {
  shell.set_handlers({.run_event = [this](const RunEvent& e) { return on_run_event(app, e); }});
  StopFlag stop = claim();
  call().uploads = 1;
  EXPECT_TRUE(shell.request_exit(0));
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(is_recording(app));
}

// start_recording on a busy slot only posts the notice: the running recording keeps its flag and
// start time, and no upload is counted.
TEST_F(CallTest, ASecondRecordOnlyShowsTheNotice) {
  StopFlag running = claim(10s);
  runtime.block_on(start_recording(app, "m2"));
  EXPECT_EQ(shell.notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Mirl couldn't start recording",
                 "A call is already recording on this computer. Stop it first."}}));
  EXPECT_FALSE(running->load());
  auto kept = call().recording.get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->stop, running);
  EXPECT_EQ(recording_label(app), "Recording your call \u00b7 0:10");
  EXPECT_EQ(call().uploads.load(), 0);
}

TEST_F(CallTest, IdsThatCantBeOneSegmentAreNotWaiting) {
  // No server is even asked: these ids would name another path.
  app.state<Server>().current.set("http://127.0.0.1:9");
  for (std::string id : {"", ".", ".."}) {
    runtime.block_on(start_recording(app, id));
    EXPECT_FALSE(is_recording(app)) << id;
  }
  auto notices = shell.notifications();
  ASSERT_EQ(notices.size(), 3u);
  for (const auto& [title, body] : notices) {
    EXPECT_EQ(title, "Mirl couldn't start recording");
    EXPECT_EQ(body, "This call isn't waiting to be recorded.");
  }
}

// With no server address set, the start fails with its own notice and leaves the slot empty.
TEST_F(CallTest, StartWithoutAServerClearsTheSlot) {
  runtime.block_on(start_recording(app, "m1"));
  EXPECT_FALSE(is_recording(app));
  EXPECT_EQ(shell.notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Mirl couldn't start recording", "Mirl isn't connected to a server yet"}}));
}

// The ticker emits the label to the pill every 10 ms until another thread empties the slot after
// 200 ms. block_on returns only once the ticker has ended, and its last act leaves the pill
// hidden.
TEST_F(CallTest, TickerRefreshesWhileRecordingAndEndsWithTheSlot) {
  claim();
  std::thread stopper([this] {
    std::this_thread::sleep_for(200ms);
    stop_recording(app);
  });
  runtime.block_on(call_pill_ticker(app, 10ms));
  stopper.join();
  shell.run_posted();
  ASSERT_TRUE(shell.window("call-pill"));
  auto events = shell.window("call-pill")->events;
  ASSERT_GE(events.size(), 2u);  // several ticks before the stop
  EXPECT_EQ(json::parse(events.front().second),
            (json{{"text", "Recording your call \u00b7 0:00"}, {"paused", false}}));
  EXPECT_FALSE(shell.window("call-pill")->visible);
}

// The wait for uploads is bounded by the given duration: with 1 ms and an upload that never ends,
// the recording is still stopped and exit code 0 is set.
TEST_F(CallTest, QuitWaitsForUploadsAtMostSoLong) {
  StopFlag stop = claim();
  call().uploads = 1;  // an upload that never ends
  runtime.block_on(quit_after_uploads(app, 1ms));
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(shell.exit_code(), 0);

  // Uploads already done: the quit goes at once, without a single wait.
  testing::FakeShell other{dir.path()};
  // A second app with no uploads quits at once even with a one-hour bound. The loop polls for at
  // most 500 × 10 ms = 5 s before giving up.
  App quick;
  quick.attach(other);
  quick.attach(runtime);
  quick.manage(std::make_shared<Call>());
  runtime.spawn(quit_after_uploads(quick, 1h));
  for (int i = 0; i < 500 && !other.exit_code(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(other.exit_code(), 0);
}

// A bare App with only the shell attached is enough for update_pill_window; the title is always
// "Pill " plus the label.
struct PillWindowTest : ::testing::Test {
  testing::FakeShell shell;
  App app;
  PillWindowTest() { app.attach(shell); }
  void update(std::string label, std::optional<PillText> text) {
    update_pill_window(app, label, "Pill " + label, "pill.html", text);
  }
};

// A first text with no window builds the window hidden at the primary monitor's position (844, as
// in PillPosition), then emits the text as JSON and shows it. After that the position is kept. A
// missing text hides the window without destroying it, and a later text only emits and shows, even
// though the primary monitor is gone by then.
TEST_F(PillWindowTest, FirstWordsBuildItHiddenThenSendAndShow) {
  shell.set_primary_monitor(Monitor{.size = {2560, 1440}, .scale_factor = 1.25});
  update("screen-pill", PillText{.text = "Ada is using your computer", .paused = true});
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"build screen-pill", "emit screen-pill",
                                                     "show screen-pill"}));
  auto window = shell.window("screen-pill");
  ASSERT_TRUE(window);
  const WindowSpec& spec = window->spec;
  EXPECT_EQ(spec.url, "mirl://app/pill.html");
  EXPECT_EQ(spec.title, "Pill screen-pill");
  EXPECT_EQ(spec.inner_size, (Size{360, 44}));
  EXPECT_EQ(spec.position, (Point{844, 6}));
  EXPECT_FALSE(spec.visible);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.transparent);
  EXPECT_FALSE(spec.resizable);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_FALSE(spec.focus);
  EXPECT_TRUE(spec.content_protected);
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->events,
            (std::vector<std::pair<std::string, std::string>>{
                {"pill", R"({"paused":true,"text":"Ada is using your computer"})"}}));

  // Later words keep the place, even when the monitors changed meanwhile.
  shell.set_primary_monitor(std::nullopt);
  update("screen-pill", std::nullopt);
  EXPECT_FALSE(shell.window("screen-pill")->visible);
  update("screen-pill", PillText{.text = "again"});
  EXPECT_EQ(shell.calls(),
            (std::vector<std::string>{"build screen-pill", "emit screen-pill", "show screen-pill",
                                      "hide screen-pill", "emit screen-pill", "show screen-pill"}));
  EXPECT_EQ(shell.window("screen-pill")->spec.position, (Point{844, 6}));
  EXPECT_TRUE(shell.window("screen-pill")->visible);
}

// With no text and no window, nothing is built just to be hidden.
TEST_F(PillWindowTest, NoWordsAndNoWindowBuildsNothing) {
  update("call-pill", std::nullopt);
  EXPECT_TRUE(shell.calls().empty());
  EXPECT_FALSE(shell.has_window("call-pill"));
}

// A failed build is written to stderr with the pill prefix and leaves no window, so the next text
// tries to build again, here at the fallback x of 540.
TEST_F(PillWindowTest, AFailedBuildIsLoggedAndTriedAgain) {
  shell.set_primary_monitor(std::nullopt);
  shell.fail_next_build("no room");
  ::testing::internal::CaptureStderr();
  update("call-pill", PillText{.text = "x"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[mirl] pill: no room\n");
  EXPECT_FALSE(shell.has_window("call-pill"));
  update("call-pill", PillText{.text = "x"});
  ASSERT_TRUE(shell.window("call-pill"));
  EXPECT_EQ(shell.window("call-pill")->spec.position, (Point{540, 6}));
}

// show_pill only posts the work; the window exists once the posted task runs, and it carries the
// given title.
TEST_F(PillWindowTest, ShowPillHandsTheWordsToTheMainThread) {
  show_pill(app, "call-pill", "Mirl is recording your call", PillText{.text = "Recording"});
  EXPECT_FALSE(shell.has_window("call-pill"));  // nothing happens off the main thread
  EXPECT_EQ(shell.run_posted(), 1);
  ASSERT_TRUE(shell.window("call-pill"));
  EXPECT_EQ(shell.window("call-pill")->spec.title, "Mirl is recording your call");
}

}  // namespace
}  // namespace mirl
