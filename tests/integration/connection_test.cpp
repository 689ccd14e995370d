// The live connection against the fixture server: its state request, its WebSocket and the
// messages the fixture sends over it, with a clock the test moves.

#include "link/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "fake_shell.hpp"
#include "fixture_server.hpp"
#include "link/server.hpp"
#include "manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using Statuses = std::map<std::string, std::string>;
using Shown = std::vector<std::pair<std::string, std::string>>;

// Polls the condition every 5 ms on the real steady clock, not the test's ManualClock, because the
// work it waits for runs on runtime threads. After the deadline it checks one last time, so a
// condition that turns true right at the limit still passes. Only a failing last check returns
// false.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Builds the expected back-off waits in the clock's duration type so they can be compared with
// clock.sleeps(); for example {1, 2} gives one second and then two seconds.
std::vector<std::chrono::steady_clock::duration> seconds(std::initializer_list<int> values) {
  std::vector<std::chrono::steady_clock::duration> out;
  for (int value : values) out.emplace_back(std::chrono::seconds(value));
  return out;
}

// The thread statuses that the fixture's state reply fills in, as the first test shows. Later
// tests compare against it to show that frames or failed attempts left the state as it was.
const Statuses FIXTURE_THREADS = {{"thread-1", "needs_you"}, {"thread-2", "done"}};

// Each test gets its own temporary folder, shell, fixture, clock and runtime. A test may change
// ping_interval, websocket, server->current or the cookies before start(), which copies the first
// two into the settings it passes to the connection.
struct ConnectionTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  testing::FixtureServer fixture;
  testing::ManualClock clock;
  // Atomic because tray_changed runs on runtime threads while the test body reads the count.
  std::atomic<int> tray_refreshes{0};
  std::shared_ptr<Server> server = std::make_shared<Server>();
  net::WebSocketOptions websocket;
  // Starts at the program's own interval; PingsFollowTheInterval shortens it before start() reads
  // it.
  std::chrono::steady_clock::duration ping_interval = PING_INTERVAL;
  runtime::Runtime runtime{2, 2};
  App app;
  // Counts settle() calls so that each marker thread gets an id no earlier frame used.
  int markers = 0;
  // Plays the main thread, which answers the cookie queries.
  testing::MainThreadPlayer main_thread{shell};

  // Wires the shell and runtime into the app and points the managed Server at the fixture with a
  // 10 s HTTP client. It builds the "main" window at the fixture's origin, which is the window
  // whose cookies the connection reads, and then signs in so that a plain start() finds a session.
  ConnectionTest() {
    app.attach(shell);
    app.attach(runtime);
    server->client = std::make_shared<const net::HttpClient>(std::chrono::milliseconds(10s));
    server->current.set(fixture.origin());
    app.manage(server);
    EXPECT_TRUE(shell.build_window({.label = "main", .url = fixture.origin()}));
    sign_in();
  }
  // Shutting the runtime down here stops the spawned connection loop before the clock, fixture and
  // shell its callbacks reach through `this` are destroyed.
  ~ConnectionTest() override { runtime.shutdown(); }

  // Sets two cookies on the main window in this order. The first test expects both the state
  // request and the upgrade to carry them as "a=1; mirl_session=x".
  void sign_in() {
    shell.set_cookies("main", {{.name = "a", .value = "1"}, {.name = "mirl_session", .value = "x"}},
                      {});
  }
  // Keeps the unrelated cookie but drops the session one, which makes each attempt log "not signed
  // in yet" and send no request.
  void sign_out() { shell.set_cookies("main", {{.name = "a", .value = "1"}}, {}); }

  // Routes now() and sleep() through the ManualClock, so each back-off wait is recorded in
  // clock.sleeps() and ends only when the test calls clock.release(). The spawn returns at once;
  // the loop runs on the runtime.
  void start() {
    ConnectionSettings settings{
        .now = [this] { return clock.now(); },
        .sleep = [this](std::chrono::steady_clock::duration wait) { return clock.sleep(wait); },
        .ping_interval = ping_interval,
        .websocket = websocket,
        .tray_changed = [this](App&) { ++tray_refreshes; },
    };
    runtime.spawn(run_server_connection(app, std::move(settings)));
  }

  // Counts the fixture's sockets whose "open" flag is true; the fixture's socket list keeps closed
  // ones too.
  int open_sockets() {
    auto sockets = fixture.sockets();
    return static_cast<int>(std::ranges::count_if(
        sockets, [](const nlohmann::json& socket) { return socket["open"] == true; }));
  }
  // Waits for the connection's socket number `count` (from 1) to be open.
  ::testing::AssertionResult connected(std::size_t count = 1) {
    // Requiring at least `count` sockets and exactly one open one means that, after a reconnect,
    // the earlier socket has closed and the new one is up. The second wait then requires the
    // program's own connected flag to agree.
    if (eventually([&] { return fixture.sockets().size() >= count && open_sockets() == 1; }) &&
        eventually([&] { return server->connected.get(); })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no open WebSocket: " << fixture.sockets().dump();
  }
  // The fixture reports how many open sockets got the frame; the assertion expects exactly one.
  // Being ASSERT_EQ in a void helper, a failure only returns from send and marks the test failed.
  void send(const nlohmann::json& message) { ASSERT_EQ(fixture.ws_send(message.dump()), 1); }
  // Frames are handled in order: once a marker's status arrives, every earlier frame is done.
  void settle() {
    // The marker goes over the same socket after the frames under test, so its arrival in the
    // thread statuses proves they were all handled.
    const std::string id = "marker-" + std::to_string(++markers);
    send({{"type", "thread.upserted"}, {"thread", {{"id", id}, {"status", "seen"}}}});
    ASSERT_TRUE(eventually([&] { return server->threads.get().contains(id); })) << id;
  }
  // Works on a copy of the statuses and drops every "marker-" entry, so the comparisons see only
  // the statuses under test.
  Statuses statuses_without_markers() {
    Statuses statuses = server->threads.get();
    std::erase_if(statuses, [](const auto& entry) { return entry.first.starts_with("marker-"); });
    return statuses;
  }
};

// Pre-filled threads and bots must be replaced by the state reply, not merged with it.
TEST_F(ConnectionTest, StateFillsThreadsAndBotsAndTheUpgradeCarriesCookieAndOrigin) {
  server->threads.set({{"old", "needs_you"}});
  server->bots.set({{"old-bot", "Old"}});
  start();
  ASSERT_TRUE(connected());

  EXPECT_EQ(server->bots.get(), (Statuses{{"bot-1", "Ada"}, {"bot-2", "Grace"}}));
  EXPECT_EQ(server->threads.get(), FIXTURE_THREADS);
  // At least one tray refresh follows filling the state; the exact count is not fixed here.
  EXPECT_GE(tray_refreshes.load(), 1);

  auto socket = fixture.sockets().at(0);
  EXPECT_EQ(socket["path"], "/ws?client=desktop&system=linux");
  std::multiset<std::string> names;
  for (const auto& header : socket["raw_headers"]) {
    std::string name = header[0];
    // Names are lowercased because raw_headers keeps each name as sent. The multiset would count a
    // header sent twice twice, so a duplicate fails the comparison.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(name);
  }
  // The standard upgrade headers and the two of the program; nothing else.
  EXPECT_EQ(names, (std::multiset<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                               "sec-websocket-version", "cookie", "origin"}));
  EXPECT_EQ(socket["headers"]["cookie"], "a=1; mirl_session=x");
  EXPECT_EQ(socket["headers"]["origin"], fixture.origin());
  EXPECT_EQ(socket["headers"]["sec-websocket-version"], "13");
  EXPECT_EQ(socket["headers"]["host"], "127.0.0.1:" + std::to_string(fixture.port()));

  // The state request is logged first, before the upgrade; the size check also requires the /ws
  // request to be in the log.
  auto requests = fixture.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/api/state");
  EXPECT_EQ(requests[0]["headers"]["cookie"], "a=1; mirl_session=x");
  EXPECT_EQ(requests[0]["headers"]["origin"], fixture.origin());

  // The first ping goes out right after the handshake, not after 25 s.
  EXPECT_TRUE(eventually([&] { return fixture.sockets().at(0)["pings"].get<int>() >= 1; }));
}

TEST_F(ConnectionTest, PingsFollowTheInterval) {
  // At 40 ms, four pings fit easily within eventually's 10 s limit.
  ping_interval = 40ms;
  start();
  ASSERT_TRUE(connected());
  EXPECT_TRUE(eventually([&] { return fixture.sockets().at(0)["pings"].get<int>() >= 4; }));
  EXPECT_TRUE(fixture.sockets().at(0)["texts"].empty());  // the program sends no text frame
}

TEST_F(ConnectionTest, ThreadUpsertedUpdatesTheStatusesAndRefreshesTheTray) {
  start();
  ASSERT_TRUE(connected());
  // Taken after connecting, so refreshes caused by filling the state don't count.
  const int before = tray_refreshes.load();

  send({{"type", "thread.upserted"}, {"thread", {{"id", "thread-2"}, {"status", "needs_you"}}}});
  ASSERT_TRUE(eventually([&] { return server->threads.get().at("thread-2") == "needs_you"; }));
  EXPECT_EQ(tray_refreshes.load(), before + 1);

  // A status that is a number is stored as the empty text.
  send({{"type", "thread.upserted"}, {"thread", {{"id", "thread-3"}, {"status", 4}}}});
  send({{"type", "thread.upserted"}});  // members missing: the empty texts
  settle();
  EXPECT_EQ(
      statuses_without_markers(),
      (Statuses{{"thread-1", "needs_you"}, {"thread-2", "needs_you"}, {"thread-3", ""}, {"", ""}}));
  // The four refreshes are one each for the two upserts at the top, the one without members and
  // the marker.
  EXPECT_EQ(tray_refreshes.load(), before + 4);
}

TEST_F(ConnectionTest, FramesTheProgramDoesNotUnderstandChangeNothing) {
  start();
  ASSERT_TRUE(connected());
  const int before = tray_refreshes.load();
  const nlohmann::json notify = {{"type", "notify"}, {"title", "T"}, {"body", "B"}};

  // In order: text that isn't JSON, an unknown type, a type that isn't a string, a type in other
  // letter case (so matching is case-sensitive), an array, a bare string, an empty object and
  // cut-off JSON.
  for (const std::string frame :
       {"not json", "{\"type\":\"unknown\",\"body\":\"x\"}", "{\"type\":5,\"body\":\"x\"}",
        "{\"type\":\"NOTIFY\"}", "[\"notify\"]", "\"notify\"", "{}", "{\"type\":\"notify\""}) {
    ASSERT_EQ(fixture.ws_send(frame), 1) << frame;
  }
  // A valid notify sent as a binary frame is ignored too, and so are ping and pong control frames.
  ASSERT_EQ(fixture.ws_send(notify.dump(), 1, "binary"), 1);
  ASSERT_EQ(fixture.ws_send("", 1, "ping"), 1);
  ASSERT_EQ(fixture.ws_send("", 1, "pong"), 1);
  settle();

  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_EQ(statuses_without_markers(), FIXTURE_THREADS);
  EXPECT_EQ(server->bots.get(), (Statuses{{"bot-1", "Ada"}, {"bot-2", "Grace"}}));
  EXPECT_EQ(tray_refreshes.load(), before + 1);  // the marker's
  EXPECT_EQ(open_sockets(), 1);
  EXPECT_TRUE(clock.sleeps().empty());  // the attempt goes on
}

TEST_F(ConnectionTest, NotificationsAndApprovalsTakeTheirDefaults) {
  start();
  ASSERT_TRUE(connected());
  const int before = tray_refreshes.load();
  struct Case {
    nlohmann::json message;
    std::pair<std::string, std::string> shown;
  };
  // Each notify has its own tag and each approval its own thread, so the ten-second rule for a
  // repeated tag drops none of them. A missing or non-text title falls back to the default title,
  // and a null body becomes empty. A known bot id takes the bot's name from the state's bots; an
  // unknown or numeric id, or no approval at all, gives the generic texts.
  const std::vector<Case> cases = {
      {{{"type", "notify"}, {"tag", "a"}, {"title", "Hi"}, {"body", "There"}}, {"Hi", "There"}},
      {{{"type", "notify"}, {"tag", "b"}, {"body", "Only a body"}}, {"Mirl", "Only a body"}},
      {{{"type", "notify"}, {"tag", "c"}, {"title", 7}, {"body", nullptr}}, {"Mirl", ""}},
      {{{"type", "approval.requested"},
        {"approval", {{"botId", "bot-1"}, {"threadId", "t1"}, {"summary", "May I?"}}}},
       {"Ada is asking first", "May I?"}},
      {{{"type", "approval.requested"}, {"approval", {{"botId", "bot-9"}, {"threadId", "t2"}}}},
       {"A bot is asking first", "Open Mirl to answer."}},
      {{{"type", "approval.requested"}, {"approval", {{"botId", 1}, {"threadId", "t3"}}}},
       {"A bot is asking first", "Open Mirl to answer."}},
      {{{"type", "approval.requested"}}, {"A bot is asking first", "Open Mirl to answer."}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    send(cases[i].message);
    // Waiting for exactly i + 1 notifications shows that each message adds one.
    ASSERT_TRUE(eventually([&] { return shell.notifications().size() == i + 1; }))
        << cases[i].message.dump();
    EXPECT_EQ(shell.notifications().back(), cases[i].shown) << cases[i].message.dump();
  }
  EXPECT_EQ(tray_refreshes.load(), before);  // neither kind touches the tray
}

TEST_F(ConnectionTest, OneTagShowsOnceInTenSeconds) {
  start();
  ASSERT_TRUE(connected());
  auto notify = [&](std::string title) {
    send({{"type", "notify"}, {"tag", "t"}, {"title", title}});
    settle();
  };
  // The window counts from the last one shown. At 3 s and at 9.999 s the tag is dropped; at 10 s
  // it shows; at 13 s, 3 s after that showing, it is dropped again. If the window counted from the
  // last arrival, the one at 10 s would have been dropped, since it came only 7 s after the
  // arrival at 3 s.
  notify("first");
  clock.advance(3s);
  notify("3 s later");
  clock.advance(6999ms);
  notify("9.999 s after the first");
  clock.advance(1ms);
  notify("10 s after the first");
  clock.advance(3s);
  notify("3 s after that");
  EXPECT_EQ(shell.notifications(), (Shown{{"first", ""}, {"10 s after the first", ""}}));

  // Untagged notifications and approvals without a thread share the empty tag.
  send({{"type", "notify"}, {"title", "untagged"}});
  // With no threadId this approval gets the empty tag that the untagged notify used a moment
  // before, so only the notify shows: 2 + 1 = 3.
  send({{"type", "approval.requested"}, {"approval", {{"botId", "bot-2"}}}});
  settle();
  EXPECT_EQ(shell.notifications().size(), 3u);
  EXPECT_EQ(shell.notifications().back(), (std::pair<std::string, std::string>{"untagged", ""}));
}

TEST_F(ConnectionTest, ServerClosingEndsTheAttemptWithClosedAndTheLoopGoesOn) {
  start();
  // A Close frame; one whose connection is reset before the answer; an end without one.
  const std::vector<std::function<int()>> endings = {[&] { return fixture.ws_close(); },
                                                     [&] { return fixture.ws_close(true); },
                                                     [&] { return fixture.ws_drop(); }};
  // Round n waits for the n-th socket, which is the one reconnected after the previous round's
  // release. Each ending must log one "closed" line and record one sleep.
  for (std::size_t round = 1; round <= endings.size(); ++round) {
    ASSERT_TRUE(connected(round));
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(endings[round - 1](), 1);
    ASSERT_TRUE(clock.wait_for_sleeps(round));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[mirl] socket: closed\n");
    EXPECT_FALSE(server->connected.get());
    EXPECT_EQ(clock.sleeps().back(), 1s);  // the back-off in force, which starts again at 1
    clock.release();
  }
  EXPECT_EQ(server->threads.get(), FIXTURE_THREADS);
}

// Released six times, the loop records seven sleeps: 1, 2, 4 and 8 s, doubling, and then capped at
// 15 s. An empty request log shows that a missing session cookie stops the attempt before the
// state request.
TEST_F(ConnectionTest, SignedOutTheWaitsGrowTo15AndEachAttemptIsLogged) {
  sign_out();
  ::testing::internal::CaptureStderr();
  start();
  for (std::size_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(clock.wait_for_sleeps(i));
    clock.release();
  }
  ASSERT_TRUE(clock.wait_for_sleeps(7));
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(clock.sleeps(), seconds({1, 2, 4, 8, 15, 15, 15}));
  std::string line = "[mirl] socket: not signed in yet\n";
  std::string expected;
  for (int i = 0; i < 7; ++i) expected += line;
  EXPECT_EQ(logged, expected);
  EXPECT_TRUE(fixture.requests().empty());
}

// With no current server nothing is logged, yet the same back-off applies.
TEST_F(ConnectionTest, WithoutAServerNothingIsLoggedAndTheWaitsGrowAlike) {
  server->current.set(std::nullopt);
  ::testing::internal::CaptureStderr();
  start();
  for (std::size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(clock.wait_for_sleeps(i));
    clock.release();
  }
  ASSERT_TRUE(clock.wait_for_sleeps(6));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(clock.sleeps(), seconds({1, 2, 4, 8, 15, 15}));
  EXPECT_EQ(shell.calls().size(), 1u);  // the window's build: no cookie was read
}

TEST_F(ConnectionTest, BackoffStartsAgainAfterAConnectionGotThrough) {
  sign_out();
  start();
  for (std::size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock.wait_for_sleeps(i));
    clock.release();
  }
  // During the third sleep the session returns, so the release lets an attempt connect. Signing
  // out before the close makes the next attempts fail again. The fourth sleep is the 8 s the
  // earlier failures built up; after it, the next failures start again at 1 s and then 2 s.
  ASSERT_TRUE(clock.wait_for_sleeps(3));
  sign_in();
  clock.release();
  ASSERT_TRUE(connected());
  sign_out();
  ASSERT_EQ(fixture.ws_close(), 1);
  for (std::size_t i = 4; i <= 5; ++i) {
    ASSERT_TRUE(clock.wait_for_sleeps(i));
    clock.release();
  }
  ASSERT_TRUE(clock.wait_for_sleeps(6));
  // The wait after the attempt that got through is the back-off then in force.
  EXPECT_EQ(clock.sleeps(), seconds({1, 2, 4, 8, 1, 2}));
}

TEST_F(ConnectionTest, HandshakeFailuresEndTheAttemptWithTheClientsText) {
  // Two seconds keeps the never-answering case short.
  websocket.handshake_limit = 2s;  // the program's is 30 s
  struct Case {
    nlohmann::json rule;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"status", 401}, {"json", {{"error", "Sign in"}}}},
       "The WebSocket handshake was declined by the remote peer (HTTP 401)"},
      {{{"status", 200}, {"body", "Hello"}},
       "The WebSocket handshake was declined by the remote peer (HTTP 200)"},
      {{{"close", true}}, "end of stream"},                               // mid-way
      {{{"delay_ms", 60000}}, "The socket was closed due to a timeout"},  // never answers
  };
  ::testing::internal::CaptureStderr();
  std::string expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each rule applies to the next /ws request only, so the state request still succeeds and,
    // once the rules are used up, the upgrade does too.
    nlohmann::json rule = cases[i].rule;
    rule["path"] = "/ws";
    rule["times"] = 1;
    fixture.script(rule);
    // The rule is scripted before the loop starts or the previous wait is released, so the next
    // attempt always meets it.
    if (i == 0) {
      start();
    } else {
      clock.release();
    }
    ASSERT_TRUE(clock.wait_for_sleeps(i + 1)) << rule.dump();
    expected += "[mirl] socket: " + cases[i].text + "\n";
    EXPECT_FALSE(server->connected.get());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(clock.sleeps(), seconds({1, 2, 4, 8}));
  // Failed handshakes leave the statuses from the state request in place.
  EXPECT_EQ(server->threads.get(), FIXTURE_THREADS);  // the tray keeps its count
  clock.release();
  EXPECT_TRUE(connected());  // and the loop goes on
}

TEST_F(ConnectionTest, AFrameOverTheLimitEndsTheAttemptWithTheClientsText) {
  start();
  ASSERT_TRUE(connected());
  // A large message within the limit still arrives.
  const std::string body(512 * 1024, 'x');
  send({{"type", "notify"}, {"title", "Big"}, {"body", body}});
  ASSERT_TRUE(eventually([&] { return shell.notifications().size() == 1; }));
  EXPECT_EQ(shell.notifications()[0].second, body);

  ::testing::internal::CaptureStderr();
  // A text frame the fixture builds from twice net::max_websocket_message must end the attempt
  // with one logged line and one sleep. After the release a second socket opens.
  ASSERT_EQ(fixture.ws_send("a", 2 * net::max_websocket_message, "text"), 1);
  ASSERT_TRUE(clock.wait_for_sleeps(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[mirl] socket: The WebSocket message exceeded the locally configured limit\n");
  clock.release();
  EXPECT_TRUE(connected(2));
}

// Exit stops the run time; the connection must not hold it, whatever it is waiting for.
TEST_F(ConnectionTest, ExitEndsTheConnectionPromptly) {
  // The delayed /ws rule keeps the attempt waiting inside the handshake when the shutdown comes.
  fixture.script({{"path", "/ws"}, {"delay_ms", 60000}, {"times", 1}});
  start();
  // Two logged requests means the state request is done and the upgrade has reached the fixture.
  ASSERT_TRUE(eventually([&] { return fixture.requests().size() == 2; }));  // state, then /ws
  // The shutdown runs on another thread so the test can bound its wait at 5 s.
  auto stopped = std::async(std::launch::async, [&] { runtime.shutdown(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

TEST_F(ConnectionTest, ExitEndsAnOpenConnectionPromptly) {
  start();
  ASSERT_TRUE(connected());
  auto stopped = std::async(std::launch::async, [&] { runtime.shutdown(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace mirl
