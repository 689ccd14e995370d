// The upload loop of a recording against the fixture server: parts that fail and are tried
// again, conflicts, the final passes with short waits, the finish and the give-up notice.

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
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

// Six entries, as many as the final passes counted below; the first is zero and the rest 20 ms, so
// the passes end quickly.
const Delays SHORT_DELAYS = {0ms, 20ms, 20ms, 20ms, 20ms, 20ms};

// Deterministic bytes seed + 7·i wrapping at 256; for example, seed 1 gives 1, 8, 15, 22, and so
// on, so each seed's part can be told apart in what the fixture stored.
AudioPart part_bytes(std::uint8_t seed, std::size_t size = 3200) {
  AudioPart bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Standard base64 with '=' padding, for comparing against fixture.parts(). For 3200 bytes, 3200 =
// 3·1066 + 2, so the last group has two bytes and ends in one '=', giving 4268 characters in all.
std::string base64(const AudioPart& bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // bytes[i] is promoted to int before the shift, so shifting by 16 keeps all 8 bits.
    std::uint32_t chunk = bytes[i] << 16;
    if (i + 1 < bytes.size()) chunk |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
    out += ALPHABET[(chunk >> 18) & 63];
    out += ALPHABET[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? ALPHABET[chunk & 63] : '=';
  }
  return out;
}

struct UploadTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  testing::FixtureServer fixture;
  App app;
  runtime::Runtime runtime{2, 4};
  std::optional<testing::MainThreadPlayer> main_thread;

  UploadTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    testing::sign_in(app, shell, fixture.origin(), std::chrono::milliseconds(1500));
    app.manage(std::make_shared<Call>());
    main_thread.emplace(shell);
  }
  ~UploadTest() override {
    runtime.shutdown();
    main_thread->stop();
  }

  // Sets method and path on the rule; the other keys (status, times, close, delay_ms) come from
  // the caller.
  void script(std::string method, std::string path, json rule) {
    rule["method"] = std::move(method);
    rule["path"] = std::move(path);
    fixture.script(rule);
  }

  // A recording whose recorder sent these parts and ended; runs its upload loop to the end
  // and gives its stop flag.
  StopFlag run_loop(const std::string& meeting, const std::vector<AudioPart>& parts,
                    const Delays& delays = SHORT_DELAYS) {
    // The recording is placed in the call's slot so the loop can check, at its end, that it still
    // owns the slot.
    Recording recording;
    app.state<Call>().recording.set(recording);
    auto channel = runtime::make_channel<AudioPart>();
    for (const auto& part : parts) EXPECT_TRUE(channel.first.send(part));
    { auto recorder_ended = std::move(channel.first); }
    // Counts the loop as a started recording would, because the loop takes one off when it ends.
    app.state<Call>().uploads.fetch_add(1);
    runtime.block_on(upload_loop(app, meeting, std::move(channel.second), recording.stop, delays));
    EXPECT_EQ(app.state<Call>().uploads.load(), 0);
    EXPECT_FALSE(is_recording(app));
    // Returned so tests can see whether the loop set the recording's stop flag.
    return recording.stop;
  }

  // The meeting requests the fixture received: "PUT <path>" and "POST <path> <body>".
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
};

TEST_F(UploadTest, FailedPartsAreTriedAgainAfterEachNewPartAndInTheFirstPass) {
  // Part 0 fails its first four sends and part 1 its first one. Each new part is followed by one
  // retry of the lowest pending part only, so part 0 uses up its failures by the third retry and
  // the first final pass stores 0, then 1.
  script("PUT", "/api/meetings/m1/parts/0", {{"status", 500}, {"times", 4}});
  script("PUT", "/api/meetings/m1/parts/1", {{"status", 503}, {"times", 1}});
  std::vector<AudioPart> parts = {part_bytes(1), part_bytes(2), part_bytes(3)};
  StopFlag stop = run_loop("m1", parts);

  const std::string put = "PUT /api/meetings/m1/parts/";
  EXPECT_EQ(meeting_requests(), (std::vector<std::string>{
                                    put + "0",
                                    put + "0",  // part 0, then the lowest pending
                                    put + "1",
                                    put + "0",  // part 1, then part 0 again
                                    put + "2",
                                    put + "0",  // part 2, then part 0 again
                                    put + "0",
                                    put + "1",  // the first pass
                                    R"(POST /api/meetings/m1/finish {"parts":3})",
                                }));
  json stored = fixture.parts();
  EXPECT_EQ(
      stored,
      (json{{"m1/0", base64(parts[0])}, {"m1/1", base64(parts[1])}, {"m1/2", base64(parts[2])}}));
  auto puts = fixture.requests();
  // Parts go up as raw bytes with the session cookie set at sign-in.
  EXPECT_EQ(puts.front()["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(puts.front()["headers"]["cookie"], "mirl_session=s1");
  // The loop sets the stop flag as it ends.
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(shell.notifications().empty());
}

TEST_F(UploadTest, AConflictOnTheRetryDuringTheCallChangesNothing) {
  // Newest rule first: part 0 fails, its retry meets 409, and the next retry stores it.
  script("PUT", "/api/meetings/m1/parts/0", {{"status", 409}, {"times", 1}});
  script("PUT", "/api/meetings/m1/parts/0", {{"status", 500}, {"times", 1}});
  run_loop("m1", {part_bytes(1), part_bytes(2)});
  const std::string put = "PUT /api/meetings/m1/parts/";
  // Part 0 meets the 500, its retry the 409 and stays pending; part 1 is stored and the next retry
  // stores part 0.
  EXPECT_EQ(meeting_requests(),
            (std::vector<std::string>{put + "0", put + "0", put + "1", put + "0",
                                      R"(POST /api/meetings/m1/finish {"parts":2})"}));
  EXPECT_TRUE(shell.notifications().empty());
}

TEST_F(UploadTest, AConflictInAFinalPassEndsTheUploadSilently) {
  script("PUT", "/api/meetings/m1/parts/0", {{"status", 409}, {"times", 1}});
  script("PUT", "/api/meetings/m1/parts/0", {{"status", 500}, {"times", 2}});
  StopFlag stop = run_loop("m1", {part_bytes(1)});
  const std::string put = "PUT /api/meetings/m1/parts/";
  // The first send and the in-call retry both meet the 500; the first final pass meets the 409 and
  // ends the loop without a finish or a notice.
  EXPECT_EQ(meeting_requests(), (std::vector<std::string>{put + "0", put + "0", put + "0"}));
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(shell.notifications().empty());
}

TEST_F(UploadTest, AConflictForANewPartEndsTheUploadAtOnce) {
  script("PUT", "/api/meetings/m1/parts/1", {{"status", 409}});
  StopFlag stop = run_loop("m1", {part_bytes(1), part_bytes(2), part_bytes(3)});
  const std::string put = "PUT /api/meetings/m1/parts/";
  // The 409 has no times limit, but the loop stops right after it, so part 2 is never sent.
  EXPECT_EQ(meeting_requests(), (std::vector<std::string>{put + "0", put + "1"}));
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(shell.notifications().empty());
}

TEST_F(UploadTest, AFinishAfterAConflictSendsAnEmptyObject) {
  script("POST", "/api/meetings/m1/finish", {{"status", 409}, {"times", 1}});
  run_loop("m1", {part_bytes(1)});
  EXPECT_EQ(meeting_requests(), (std::vector<std::string>{
                                    "PUT /api/meetings/m1/parts/0",
                                    R"(POST /api/meetings/m1/finish {"parts":1})",
                                    "POST /api/meetings/m1/finish {}",
                                }));
  // After the 409, the next finish goes out with an empty object instead of the part count.
  EXPECT_TRUE(shell.notifications().empty());
}

TEST_F(UploadTest, FinishRefusedInEveryPassGivesTheNotice) {
  struct Case {
    int status;
    std::string body;
    std::string later_finish;
  };
  const std::vector<Case> cases = {
      {500, "Mirl answered 500 Internal Server Error. Mirl writes the notes from what arrived.",
       R"({"parts":1})"},
      {599, "Mirl answered 599 <unknown status code>. Mirl writes the notes from what arrived.",
       R"({"parts":1})"},
      {409, "Mirl writes the notes from what arrived.", "{}"},
  };
  for (const Case& c : cases) {
    // reset clears the fixture's rules and requests between cases, while the shell's notices pile
    // up, hence back() and the size check after the loop.
    fixture.reset();
    script("POST", "/api/meetings/m1/finish", {{"status", c.status}});
    run_loop("m1", {part_bytes(1)});
    std::vector<std::string> expected = {"PUT /api/meetings/m1/parts/0",
                                         R"(POST /api/meetings/m1/finish {"parts":1})"};
    // Passes 2 to 6 each send the finish again, six finishes in all; after a 409 they carry {}.
    for (int pass = 2; pass <= 6; ++pass) {
      expected.push_back("POST /api/meetings/m1/finish " + c.later_finish);
    }
    EXPECT_EQ(meeting_requests(), expected) << c.status;
    EXPECT_EQ(shell.notifications().back(),
              (std::pair<std::string, std::string>{"Your call's recording didn't all reach Mirl",
                                                   c.body}));
  }
  EXPECT_EQ(shell.notifications().size(), cases.size());
}

TEST_F(UploadTest, ARecordingWithoutPartsFinishesAtOnce) {
  run_loop("m1", {});
  EXPECT_EQ(meeting_requests(),
            (std::vector<std::string>{R"(POST /api/meetings/m1/finish {"parts":0})"}));
  EXPECT_TRUE(shell.notifications().empty());
}

// The closed connection fails every send: 1 + 1 + 6 = 8 PUTs, and no finish at all.
TEST_F(UploadTest, APartWithNoReplyIsGivenUpAfterTheSixPasses) {
  script("PUT", "/api/meetings/m1/parts/0", {{"close", true}});
  run_loop("m1", {part_bytes(1)});
  auto requests = meeting_requests();
  // Sent, retried once during the call, then once in each of the six passes; never finished.
  EXPECT_EQ(requests, std::vector<std::string>(8, "PUT /api/meetings/m1/parts/0"));
  ASSERT_EQ(shell.notifications().size(), 1u);
  auto [title, body] = shell.notifications().front();
  EXPECT_EQ(title, "Your call's recording didn't all reach Mirl");
  EXPECT_TRUE(body.starts_with("Can't reach Mirl: ")) << body;
  EXPECT_TRUE(body.ends_with(". Mirl writes the notes from what arrived.")) << body;
}

TEST_F(UploadTest, ASlowReplyCountsAsFailedAndThePartIsSentAgain) {
  // The 4000 ms delay outlasts the wait for a reply, so the first send counts as failed; times 1
  // lets the resend through.
  script("PUT", "/api/meetings/m1/parts/0", {{"delay_ms", 4000}, {"times", 1}});
  run_loop("m1", {part_bytes(1)});
  EXPECT_EQ(meeting_requests(), (std::vector<std::string>{
                                    "PUT /api/meetings/m1/parts/0",
                                    "PUT /api/meetings/m1/parts/0",
                                    R"(POST /api/meetings/m1/finish {"parts":1})",
                                }));
  EXPECT_TRUE(fixture.parts().contains("m1/0"));
  EXPECT_TRUE(shell.notifications().empty());
}

TEST_F(UploadTest, AFinishThatCantBePreparedGivesItsTextAlone) {
  // With no cookies, the finish request cannot be built, so nothing is sent.
  shell.set_cookies("main", {}, {});  // signed out
  run_loop("m1", {});
  EXPECT_TRUE(meeting_requests().empty());
  EXPECT_EQ(shell.notifications(),
            (Notices{{"Your call's recording didn't all reach Mirl", sign_in_text()}}));
}

TEST_F(UploadTest, TheMeetingIdStaysOnePathSegment) {
  const std::string id = "a/b?c=d#e%f/../..";
  // Each reserved character is percent-encoded, '%' included as %25, so "../.." stays inside one
  // segment as "..%2F..".
  const std::string sent = "a%2Fb%3Fc%3Dd%23e%25f%2F..%2F..";
  run_loop(id, {part_bytes(1)});
  EXPECT_EQ(meeting_requests(), (std::vector<std::string>{
                                    "PUT /api/meetings/" + sent + "/parts/0",
                                    "POST /api/meetings/" + sent + R"(/finish {"parts":1})",
                                }));
  EXPECT_TRUE(fixture.parts().contains(sent + "/0"));
}

TEST_F(UploadTest, TheLoopEndsWithTheRecordingItServesOnly) {
  // Stopped by the user meanwhile, and a newer recording claimed the slot.
  Recording newer;
  auto channel = runtime::make_channel<AudioPart>();
  EXPECT_TRUE(channel.first.send(part_bytes(1)));
  { auto recorder_ended = std::move(channel.first); }
  // The loop's own flag is already set, as after the user's Stop, and the slot holds a newer
  // recording; the loop must leave that recording and its flag alone and still take its count off
  // uploads.
  auto own = std::make_shared<std::atomic<bool>>(true);
  app.state<Call>().recording.set(newer);
  app.state<Call>().uploads = 1;
  runtime.block_on(upload_loop(app, "m1", std::move(channel.second), own, SHORT_DELAYS));
  EXPECT_TRUE(is_recording(app));
  EXPECT_FALSE(newer.stop->load());
  EXPECT_EQ(app.state<Call>().uploads.load(), 0);
}

}  // namespace
}  // namespace mirl
