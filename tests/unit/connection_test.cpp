/*
 * Tests the link helpers the desktop connection relies on: turning a server address into a
 * websocket address and then into host, port and request target, checking header values, the
 * reconnect backoff, the quiet-time window, and reading the server's state reply and socket
 * messages. The last fixture drives notify_throttled through a fake shell and an App holding a
 * Server state. It swaps the real clock for a field the test moves forward, so suppression within
 * the quiet time can be traced step by step.
 */
#include "link/connection.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_shell.hpp"
#include "link/server.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "runtime/runtime.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using Map = std::map<std::string, std::string>;

// Only the first "http" changes, so "https" keeps its "s" and becomes "wss", and the "http" inside
// the host "httpbin" stays as it is.
TEST(WebSocketAddress, ReplacesTheFirstHttpAndNamesTheSystem) {
  EXPECT_EQ(websocket_address("http://127.0.0.1:3000", "linux"),
            "ws://127.0.0.1:3000/ws?client=desktop&system=linux");
  EXPECT_EQ(websocket_address("https://mirl.example", "windows"),
            "wss://mirl.example/ws?client=desktop&system=windows");
  EXPECT_EQ(websocket_address("http://httpbin.example", "linux"),
            "ws://httpbin.example/ws?client=desktop&system=linux");
}

TEST(WebSocketTarget, HostPortAndRequestTarget) {
  struct Case {
    std::string address;
    bool secure;
    std::string host, port, host_header, target;
  };
  // An absent port takes the scheme's default (443 for wss, 80 for ws) and is left out of
  // host_header. IPv6 brackets are dropped from host but kept in host_header. The scheme matches
  // in any case while the host keeps its case, and an empty path becomes "/".
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:3000/ws?client=desktop&system=linux", false, "127.0.0.1", "3000",
       "127.0.0.1:3000", "/ws?client=desktop&system=linux"},
      {"wss://mirl.example/ws?client=desktop", true, "mirl.example", "443", "mirl.example",
       "/ws?client=desktop"},
      {"ws://[::1]:8080/ws", false, "::1", "8080", "[::1]:8080", "/ws"},
      {"WS://Box", false, "Box", "80", "Box", "/"},
  };
  for (const Case& c : cases) {
    auto target = net::websocket_target(c.address);
    ASSERT_TRUE(target) << c.address << ": " << target.error();
    EXPECT_EQ(target->secure, c.secure) << c.address;
    EXPECT_EQ(target->host, c.host) << c.address;
    EXPECT_EQ(target->port, c.port) << c.address;
    EXPECT_EQ(target->host_header, c.host_header) << c.address;
    EXPECT_EQ(target->target, c.target) << c.address;
  }
  // Each of these must fail with a non-empty message: a non-websocket scheme, an empty host, a
  // port above 65535 or equal to 0, a fragment, and a percent-escaped byte in the host.
  for (const std::string bad : {"http://box/ws", "ws:///ws", "not an address", "ws://box:99999/",
                                "ws://box/ws#part", "ws://b%00x/ws", "ws://box:0/"}) {
    auto target = net::websocket_target(bad);
    ASSERT_FALSE(target) << bad;
    EXPECT_FALSE(target.error().empty()) << bad;
  }
}

TEST(HeaderValue, RefusesControlCharacters) {
  EXPECT_TRUE(net::is_header_value("a=1; mirl_session=x"));
  EXPECT_TRUE(net::is_header_value("tab\there"));
  EXPECT_TRUE(net::is_header_value(""));
  EXPECT_TRUE(net::is_header_value("caf\xc3\xa9"));
  // The NUL case is built with an explicit length of 3; a plain literal would stop at the NUL and
  // test only "a". CR, LF, NUL and DEL are refused, while tab and UTF-8 bytes pass.
  for (const std::string& bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"),
                                 std::string("a\0b", 3), std::string("del\x7f")}) {
    EXPECT_FALSE(net::is_header_value(bad));
  }
}

TEST(Backoff, DoublesUpTo15) {
  std::vector<int> waits;
  // The loop collects seven waits; from 8 the doubled 16 is capped to 15, while 7 doubles to 14
  // because 14 stays under the cap.
  for (int backoff = 1; waits.size() < 7; backoff = next_backoff(backoff)) waits.push_back(backoff);
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 15, 15, 15}));
  EXPECT_EQ(next_backoff(7), 14);
  EXPECT_EQ(next_backoff(8), 15);
}

// The window is strictly under ten seconds: 9999 ms after the shown time is still quiet, and
// exactly 10 s is not.
TEST(QuietTime, WholeSecondsBelowTen) {
  const auto shown = std::chrono::steady_clock::time_point(100h);
  EXPECT_TRUE(within_quiet_time(shown, shown));
  EXPECT_TRUE(within_quiet_time(shown, shown + 9999ms));
  EXPECT_FALSE(within_quiet_time(shown, shown + 10s));
  EXPECT_FALSE(within_quiet_time(shown, shown + 1h));
}

TEST(StateReply, MembersTakeTheirDefaults) {
  auto state = read_state_reply(nlohmann::json::parse(R"({
    "bots": [{"id": "b1", "name": "Ada"}, {"id": "b2"}, {"id": "b3", "name": ""},
             {"name": "No id"}, {"id": "b1", "name": "Ada again"}, {"id": 5, "name": 6}, 7],
    "threads": [{"id": "t1", "status": "needs_you"}, {"id": "t2"}, {"status": "done"}],
    "other": true})"));
  // A missing bot name becomes "A bot", a missing id becomes "", and a later entry with the same
  // id replaces an earlier one. So "b1" ends as "Ada again", and the empty key ends as "A bot"
  // rather than "No id". An empty but present name stays empty.
  EXPECT_EQ(state.bots, (Map{{"b1", "Ada again"}, {"b2", "A bot"}, {"b3", ""}, {"", "A bot"}}));
  EXPECT_EQ(state.threads, (Map{{"t1", "needs_you"}, {"t2", ""}, {"", "done"}}));

  // A root that is not an object, or "bots" and "threads" that are not arrays, give empty maps
  // instead of failing.
  for (const std::string reply : {"null", "[]", R"({"bots": {}, "threads": "x"})", "{}"}) {
    auto empty = read_state_reply(nlohmann::json::parse(reply));
    EXPECT_TRUE(empty.bots.empty()) << reply;
    EXPECT_TRUE(empty.threads.empty()) << reply;
  }
}

TEST(SocketMessage, KindsAndDefaults) {
  auto notify = read_socket_message(R"({"type":"notify","tag":"t","title":"T","body":"B"})");
  ASSERT_TRUE(std::holds_alternative<NotifyMessage>(notify));
  EXPECT_EQ(std::get<NotifyMessage>(notify).tag, "t");
  EXPECT_EQ(std::get<NotifyMessage>(notify).title, "T");
  EXPECT_EQ(std::get<NotifyMessage>(notify).body, "B");

  // A title that is not a string falls back to "Mirl", just as a missing one does.
  auto bare = std::get<NotifyMessage>(read_socket_message(R"({"type":"notify","title":[1]})"));
  EXPECT_EQ(bare.tag, "");
  EXPECT_EQ(bare.title, "Mirl");
  EXPECT_EQ(bare.body, "");

  auto thread = std::get<ThreadMessage>(
      read_socket_message(R"({"type":"thread.upserted","thread":{"id":"t","status":"done"}})"));
  EXPECT_EQ(thread.id, "t");
  EXPECT_EQ(thread.status, "done");
  auto odd =
      std::get<ThreadMessage>(read_socket_message(R"({"type":"thread.upserted","thread":3})"));
  EXPECT_EQ(odd.id, "");
  EXPECT_EQ(odd.status, "");

  auto approval = std::get<ApprovalMessage>(read_socket_message(
      R"({"type":"approval.requested","approval":{"botId":"b","threadId":"t","summary":"S"}})"));
  EXPECT_EQ(approval.bot_id, "b");
  EXPECT_EQ(approval.thread_id, "t");
  EXPECT_EQ(approval.summary, "S");
  auto unnamed = std::get<ApprovalMessage>(
      read_socket_message(R"({"type":"approval.requested","approval":{"botId":null}})"));
  EXPECT_EQ(unnamed.bot_id, std::nullopt);
  EXPECT_EQ(unnamed.thread_id, "");
  EXPECT_EQ(unnamed.summary, "Open Mirl to answer.");

  // All of these give monostate: empty or truncated text, non-object JSON, a type that is missing,
  // not a string, in the wrong case, or not one of the known kinds.
  for (const std::string ignored :
       {"", "not json", "[]", "\"notify\"", "{}", R"({"type":1})", R"({"type":"Notify"})",
        R"({"type":"thread.deleted","thread":{"id":"t"}})", R"({"type":"notify")"}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read_socket_message(ignored))) << ignored;
  }
  // Deep nesting is refused or parsed without exhausting the stack.
  const std::string deep(net::max_websocket_message, '[');
  EXPECT_TRUE(std::holds_alternative<std::monostate>(read_socket_message(deep)));
}

struct NotifyThrottledTest : ::testing::Test {
  testing::FakeShell shell;
  // The runtime is attached to the app, and block_on runs each notify_throttled call to completion
  // before the test goes on.
  runtime::Runtime runtime{1, 1};
  App app;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(10h);
  // The lambda returns the fixture's own now field, so moving now forward changes the time
  // notify_throttled sees.
  ConnectionSettings settings{.now = [this] { return now; }};

  NotifyThrottledTest() {
    app.attach(shell);
    app.attach(runtime);
    app.manage(std::make_shared<Server>());
  }
  void notify(std::string tag, std::string title) {
    runtime.block_on(notify_throttled(app, std::move(tag), std::move(title), "body", settings));
  }
};

// Trace: at 10h "t" fails yet is recorded as shown. At +5s a second "t" falls within the quiet
// time and is dropped, while "other" has its own tag and shows. At +10s "t" is ten seconds past
// its last showing and shows again. notified ends with two entries, one per tag.
TEST_F(NotifyThrottledTest, AFailingServiceIsIgnoredAndStillCountsAsShown) {
  shell.fail_notifications(true);
  notify("t", "lost");
  EXPECT_TRUE(shell.notifications().empty());
  shell.fail_notifications(false);
  now += 5s;
  notify("t", "quiet");
  notify("other", "other tag");
  now += 5s;
  notify("t", "again");
  using Shown = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shell.notifications(), (Shown{{"other tag", "body"}, {"again", "body"}}));
  EXPECT_EQ(app.state<Server>().notified.get().size(), 2u);
}

}  // namespace
}  // namespace mirl
