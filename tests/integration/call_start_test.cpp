// The start of a recording against the fixture server, with the fake audio backend as the
// computer's sound: the meeting lookup, the recorder's start, the start request, the pill,
// and a stop that still uploads what was captured.

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "fake_audio.hpp"
#include "fake_shell.hpp"
#include "fixture_server.hpp"
#include "link/server.hpp"
#include "runtime/runtime.hpp"
#include "services/call.hpp"
#include "signed_in.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Notices = std::vector<std::pair<std::string, std::string>>;

// A capture device in 48 kHz stereo float32; its id "mic" is the name that deliver() addresses
// later.
testing::FakeDevice microphone() {
  return {.device = {.id = "mic", .name = "Microphone", .direction = audio::Direction::capture},
          .format = audio::StreamFormat{48000, 2, audio::SampleFormat::f32}};
}

// The render side, in the same format; tests that set no default output have no speaker to record.
testing::FakeDevice speakers() {
  return {.device = {.id = "spk", .name = "Speakers", .direction = audio::Direction::render},
          .format = audio::StreamFormat{48000, 2, audio::SampleFormat::f32}};
}

// Polls every 5 ms and gives false once the limit (10 s by default) has passed with pred still
// false, so callers can ASSERT on it; pred is checked before the deadline, so a condition that
// turns true just in time still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// main_thread is optional so that it is built only after sign-in and the Call state are in place,
// and can be stopped explicitly in the destructor.
struct StartTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  testing::FakeAudioBackend audio;
  testing::FixtureServer fixture;
  App app;
  runtime::Runtime runtime{2, 4};
  std::optional<testing::MainThreadPlayer> main_thread;

  // Shell, run time and audio are attached before the startup states are registered and sign-in
  // runs; the Call state is managed before any test starts a recording.
  StartTest() {
    app.attach(shell);
    app.attach(runtime);
    app.attach(audio);
    register_startup_states(app);
    testing::sign_in(app, shell, fixture.origin(), std::chrono::milliseconds(5000));
    app.manage(std::make_shared<Call>());
    main_thread.emplace(shell);
  }
  // Tears down in a fixed order: the stop comes before the run time's shutdown so that a recording
  // a test left running can end and drop its streams. The wait's result is ignored, and all_of
  // over no streams is true, so tests that opened none don't wait.
  ~StartTest() override {
    stop_recording(app);
    // A recorder still running ends within its stop poll; the streams go with it.
    eventually([&] {
      return std::ranges::all_of(audio.streams(), [](const auto& s) { return s.dropped; });
    });
    runtime.shutdown();
    main_thread->stop();
  }

  // Keeps only /api/meetings/ requests as "METHOD path", with the body added for POST; for
  // example, the start request reads "POST /api/meetings/m1/start {}".
  std::vector<std::string> meeting_requests() {
    std::vector<std::string> seen;
    for (const auto& request : fixture.requests()) {
      std::string path = request["path"];
      if (!path.starts_with("/api/meetings/")) continue;
      std::string line = request["method"].get<std::string>() + " " + path;
      if (request["method"] == "POST") line += " " + request["body"].get<std::string>();
      seen.push_back(line);
    }
    return seen;
  }
  // Empty until the shell has a window named "call-pill".
  std::optional<testing::FakeWindow> pill() { return shell.window("call-pill"); }
  // Each started recording adds one to uploads and its upload loop takes it off at its end, so
  // zero means every loop has finished.
  bool uploads_done() { return app.state<Call>().uploads.load() == 0; }
};

TEST_F(StartTest, ARecordingStartsUploadsWhatWasCapturedAndFinishes) {
  audio.set_default_input(microphone());
  audio.set_default_output(speakers());
  // block_on runs the whole start; on failure the notices are printed, since they hold the reason.
  runtime.block_on(start_recording(app, "m1"));
  ASSERT_TRUE(is_recording(app)) << ::testing::PrintToString(shell.notifications());
  EXPECT_EQ(meeting_requests(),
            (std::vector<std::string>{"GET /api/meetings/m1", "POST /api/meetings/m1/start {}"}));
  // One upload loop is counted for this recording while it still runs.
  EXPECT_EQ(app.state<Call>().uploads.load(), 1);
  EXPECT_TRUE(shell.notifications().empty());
  // The pill appears asynchronously, so it is polled; its first event carries the elapsed time
  // 0:00 and paused false.
  ASSERT_TRUE(eventually([&] { return pill() && pill()->visible; }));
  EXPECT_EQ(json::parse(pill()->events.front().second),
            (json{{"text", "Recording your call \u00b7 0:00"}, {"paused", false}}));

  // A tenth of a second of sound from each side, then the user's Stop.
  std::vector<float> block(9600, 0.25f);
  // At 48000 Hz and 2 channels, 9600 floats are 4800 frames, that is 0.1 s; deliver returns false
  // when no open stream has that id.
  ASSERT_TRUE(audio.deliver("mic", block));
  ASSERT_TRUE(audio.deliver("spk", block));
  // Stop clears the recording at once, but the upload goes on, so uploads_done is polled.
  stop_recording(app);
  EXPECT_FALSE(is_recording(app));
  ASSERT_TRUE(eventually([&] { return uploads_done(); }));
  // What was captured went up as part 0, and the finish reports one part.
  EXPECT_EQ(meeting_requests(),
            (std::vector<std::string>{"GET /api/meetings/m1", "POST /api/meetings/m1/start {}",
                                      "PUT /api/meetings/m1/parts/0",
                                      R"(POST /api/meetings/m1/finish {"parts":1})"}));
  auto stored = fixture.parts();
  ASSERT_TRUE(stored.contains("m1/0"));
  EXPECT_FALSE(stored["m1/0"].get<std::string>().empty());
  ASSERT_TRUE(eventually([&] { return !pill()->visible; }));
  EXPECT_TRUE(shell.notifications().empty());
}

TEST_F(StartTest, AMeetingNotWaitingOnThisComputerIsRefused) {
  audio.set_default_input(microphone());
  audio.set_default_output(speakers());
  struct Case {
    json rule;
    std::string text;
  };
  const std::string not_waiting = "This call isn't waiting to be recorded.";
  // Only an object with source exactly "computer" and status exactly lowercase "waiting" passes; a
  // wrong case, a missing or other source, an array source or an array body all give the same
  // text. A 404 shows the server's error field, and a closed connection (empty text) gives the
  // "Can't reach Mirl: " notice.
  const std::vector<Case> cases = {
      {{{"json", {{"source", "computer"}, {"status", "done"}}}}, not_waiting},
      {{{"json", {{"source", "computer"}, {"status", "Waiting"}}}}, not_waiting},
      {{{"json", {{"status", "waiting"}}}}, not_waiting},
      {{{"json", {{"source", "browser"}, {"status", "waiting"}}}}, not_waiting},
      {{{"json", {{"source", json::array({"computer"})}, {"status", "waiting"}}}}, not_waiting},
      {{{"json", json::array({{{"source", "computer"}, {"status", "waiting"}}})}}, not_waiting},
      {{{"status", 404}, {"json", {{"error", "No such meeting"}}}}, "No such meeting"},
      {{{"close", true}}, ""},
  };
  for (const Case& c : cases) {
    json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "/api/meetings/m1";
    // times 1 makes each case's rule answer one lookup only, so it cannot leak into the next case.
    rule["times"] = 1;
    fixture.script(rule);
    runtime.block_on(start_recording(app, "m1"));
    EXPECT_FALSE(is_recording(app)) << rule.dump();
    // back() is the newest notice, the one this case's failed start gave.
    auto [title, body] = shell.notifications().back();
    EXPECT_EQ(title, "Mirl couldn't start recording");
    if (c.text.empty()) {
      EXPECT_TRUE(body.starts_with("Can't reach Mirl: ")) << body;
    } else {
      EXPECT_EQ(body, c.text) << rule.dump();
    }
  }
  // Nothing was captured for any of them, and the server was never told to start.
  EXPECT_TRUE(audio.streams().empty());
  // Each case made only the lookup; no start POST went out.
  for (const auto& line : meeting_requests()) EXPECT_EQ(line, "GET /api/meetings/m1");
}

// No default input or output is set, so both sources are missing.
TEST_F(StartTest, ARecorderThatCantHearAnythingFailsTheStart) {
  runtime.block_on(start_recording(app, "m1"));
  EXPECT_FALSE(is_recording(app));
  EXPECT_EQ(shell.notifications(),
            (Notices{{"Mirl couldn't start recording",
                      "Mirl can't hear this computer: there's no speaker to record, and there's "
                      "no microphone."}}));
  // The lookup still happens before the recorder fails, but no start request follows it.
  EXPECT_EQ(meeting_requests(), std::vector<std::string>{"GET /api/meetings/m1"});
  // No upload loop was counted for the failed start.
  EXPECT_EQ(app.state<Call>().uploads.load(), 0);
}

// Only the speakers exist: the recording goes ahead with a warning notice about the microphone.
TEST_F(StartTest, OneSourceRecordsWithAWarning) {
  audio.set_default_output(speakers());
  runtime.block_on(start_recording(app, "m1"));
  EXPECT_TRUE(is_recording(app));
  EXPECT_EQ(shell.notifications(),
            (Notices{{"Recording part of the call",
                      "Mirl can't use the microphone (there's no microphone), so only the others "
                      "in the call are in the notes."}}));
  stop_recording(app);
  ASSERT_TRUE(eventually([&] { return uploads_done(); }));
  // Whatever the recorder sent went up, and the finish counts it.
  auto requests = meeting_requests();
  // The finish body must equal the PUT count; for example, two PUTs expect finish {"parts":2}.
  auto puts = std::ranges::count_if(requests, [](const auto& r) { return r.starts_with("PUT"); });
  ASSERT_FALSE(requests.empty());
  const json finish = {{"parts", puts}};
  EXPECT_EQ(requests.back(), "POST /api/meetings/m1/finish " + finish.dump());
}

// The recorder is already running when the start POST is refused with 403.
TEST_F(StartTest, ARefusedStartStopsTheRecorderAndClearsTheSlot) {
  audio.set_default_input(microphone());
  audio.set_default_output(speakers());
  fixture.script({{"method", "POST"},
                  {"path", "/api/meetings/m1/start"},
                  {"status", 403},
                  {"json", {{"error", "You can't record this call"}}}});
  runtime.block_on(start_recording(app, "m1"));
  EXPECT_FALSE(is_recording(app));
  EXPECT_EQ(shell.notifications(),
            (Notices{{"Mirl couldn't start recording", "You can't record this call"}}));
  // The recorder saw its flag and let go of the devices; nothing is uploaded.
  ASSERT_TRUE(eventually([&] {
    auto streams = audio.streams();
    return !streams.empty() &&
           std::ranges::all_of(streams, [](const auto& s) { return s.dropped; });
  }));
  // Gives any late part upload or finish time to reach the fixture before the request list is
  // checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(meeting_requests(),
            (std::vector<std::string>{"GET /api/meetings/m1", "POST /api/meetings/m1/start {}"}));
  EXPECT_EQ(app.state<Call>().uploads.load(), 0);
}

}  // namespace
}  // namespace mirl
