/*
 * Tests the pieces a signed-in request to the Mirl server is built from. Cookies are picked into a
 * Cookie header, and a reply's status and body become JSON or a failure text. Saved server
 * addresses are sorted into ones that name this computer and remote ones. A fake shell and a real
 * runtime then carry a request from the current server and the main window's cookies to a ready
 * URL with Cookie and Origin headers.
 */
#include "link/server.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_shell.hpp"
#include "link/server_choice.hpp"
#include "runtime/runtime.hpp"

namespace mirl {
namespace {

// The domain defaults to empty, as for the cookies given for the URL.
Cookie cookie(std::string name, std::string value, std::string domain = "") {
  return Cookie{.name = std::move(name), .value = std::move(value), .domain = std::move(domain)};
}

// When the URL's cookies include a session cookie, all of them are sent, in their own order.
TEST(CookieHeader, SessionCookiesForTheUrlTravelWithTheOthersInOrder) {
  EXPECT_EQ(cookie_header_from({cookie("a", "1"), cookie("mirl_session", "x")}, {}, "homebox"),
            "a=1; mirl_session=x");
}

// Without a session cookie for the URL, the cookies of the host's domain are used instead. Leading
// dots are ignored, so ".homebox" and "..homebox" both match. Empty and foreign domains are left
// out, and so are the URL's own cookies.
TEST(CookieHeader, FallsBackToCookiesOfTheHostsDomain) {
  std::vector<Cookie> all = {cookie("b", "2", "other.example"),
                             cookie("mirl_cloud", "y", ".homebox"), cookie("c", "3", ""),
                             cookie("d", "4", "..homebox")};
  EXPECT_EQ(cookie_header_from({cookie("a", "1")}, all, "homebox"), "mirl_cloud=y; d=4");
}

// A header needs a session cookie among the chosen ones. Names are matched case-sensitively, and a
// session cookie of another domain is never picked.
TEST(CookieHeader, NoSessionCookieGivesNone) {
  EXPECT_EQ(cookie_header_from({cookie("a", "1")}, {cookie("b", "2", "homebox")}, "homebox"),
            std::nullopt);
  // A session cookie of another host never counts.
  EXPECT_EQ(cookie_header_from({}, {cookie("mirl_session", "x", "evil.example")}, "homebox"),
            std::nullopt);
  EXPECT_EQ(cookie_header_from({}, {cookie("Mirl_Session", "x", "homebox")}, "homebox"),
            std::nullopt);
}

net::HttpReply reply(int status, std::string body) {
  return net::HttpReply{.status = status,
                        .body = std::vector<std::uint8_t>(body.begin(), body.end())};
}

// The cases show how a reply maps. A 2xx body that isn't JSON, or is empty, gives null. 401 always
// gives the sign-in text. Any other failure uses a string "error" as is, even an empty one.
// Otherwise the failure is the generic text.
TEST(ReplyToJson, FailureTextsByStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::expected<nlohmann::json, std::string> expected;
  };
  const std::vector<Case> cases = {
      {200, R"({"ok":true})", nlohmann::json{{"ok", true}}},
      {204, "", nlohmann::json(nullptr)},
      {200, "<html>not json</html>", nlohmann::json(nullptr)},
      {200, R"({"cut": )", nlohmann::json(nullptr)},
      {401, R"({"error":"expired"})", std::unexpected(sign_in_text())},
      {500, R"({"error":"Meeting is over"})", std::unexpected("Meeting is over")},
      {500, R"({"error":""})", std::unexpected("")},
      {500, R"({"error":7})", std::unexpected("Mirl couldn't do that")},
      {500, "", std::unexpected("Mirl couldn't do that")},
      {502, "<html>Bad gateway</html>", std::unexpected("Mirl couldn't do that")},
      {404, R"(["error"])", std::unexpected("Mirl couldn't do that")},
      {302, R"({"error":"moved"})", std::unexpected("moved")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_to_json(reply(c.status, c.body)), c.expected) << c.status << " " << c.body;
  }
  // A body that broke off counts as null, whatever part of it is at hand.
  auto cut = reply(500, R"({"error":"Meeting is over"})");
  cut.body_failure = "Transferred a partial file";
  EXPECT_EQ(reply_to_json(cut), std::unexpected(std::string("Mirl couldn't do that")));
  cut.status = 200;
  EXPECT_EQ(reply_to_json(cut), nlohmann::json(nullptr));
  EXPECT_EQ(sign_in_text(), "Sign in to Mirl first: open Mirl from the tray and sign in");
}

// The scan starts at the given position and skips addresses that name this computer. An entry that
// isn't a URL counts as remote. The position returned lets the next call start just past it.
TEST(ServerChoice, NextRemoteServerSkipsThisComputer) {
  std::vector<std::string> servers = {"http://localhost:3000", "http://127.0.0.1:8080",
                                      "http://[::1]:9000", "http://homebox:3000", "no url at all"};
  auto first = next_remote_server(servers, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address, "http://homebox:3000");
  auto second = next_remote_server(servers, first->position + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->address, "no url at all");
  EXPECT_FALSE(next_remote_server(servers, second->position + 1));
}

TEST(ServerChoice, SavedAddressesAreReadByAPlainParse) {
  struct Case {
    std::string address;
    bool this_computer;
  };
  const std::vector<Case> cases = {
      {"http://localhost", true},
      {"https://LOCALHOST:8443", true},
      {"http://127.9.8.7:1", true},
      {"http://0x7f.1", true},  // the parser's form is 127.0.0.1
      {"http://2130706433", true},
      {"http://[::1]:9000", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"ftp://127.0.0.1", true},  // any scheme with such a host
      {"foo://localhost", true},
      // No "http://" is assumed: these have no host, or another one.
      {"localhost:3000", false},
      {"127.0.0.1:8080", false},
      {"localhost", false},
      {"foo://127.0.0.1", false},  // an opaque host, no IP address
      {"http://127.example", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://localhost.example", false},
      {"http://xn--53h.example", false},
      {"http://exa mple.com", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names_this_computer(c.address), c.this_computer) << c.address;
}

// The runtime's client has no current server and no main window until a test adds them.
struct SignedInTest : ::testing::Test {
  testing::FakeShell shell;
  runtime::Runtime runtime{2, 2};
  App app;
  SignedInTest() {
    app.attach(shell);
    app.attach(runtime);
    auto server = std::make_shared<Server>();
    server->client = std::make_shared<const net::HttpClient>(std::chrono::milliseconds(2000));
    app.manage(std::move(server));
  }
  // Runs a task while this thread plays the main thread.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    boost::asio::co_spawn(runtime.io(), std::move(task), [done](std::exception_ptr e, T value) {
      if (e)
        done->set_exception(e);
      else
        done->set_value(std::move(value));
    });
    for (int i = 0;
         i < 2000 && future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready;
         ++i) {
      shell.run_posted();
    }
    return future.get();
  }
};

// With no current server, the shell is never asked for cookies.
TEST_F(SignedInTest, NoServerFailsBeforeAnyCookieIsRead) {
  auto result = run(api_get(app, "/api/state"));
  EXPECT_EQ(result, std::unexpected(std::string("Mirl isn't connected to a server yet")));
  EXPECT_TRUE(shell.calls().empty());
}

// A current server but no main window to read cookies from gives the sign-in text.
TEST_F(SignedInTest, NoMainWindowGivesTheSignInText) {
  app.state<Server>().current.set("http://127.0.0.1:9");
  auto result = run(api_get(app, "/api/state"));
  EXPECT_EQ(result, std::unexpected(sign_in_text()));
}

// The URL is the current server joined with the path, query kept. The headers come in order: the
// Cookie header built from the main window's cookies, then the server as Origin.
TEST_F(SignedInTest, PreparedRequestCarriesCookieAndOrigin) {
  app.state<Server>().current.set("http://homebox:3000");
  ASSERT_TRUE(shell.build_window({.label = "main"}));
  shell.set_cookies("main", {cookie("a", "1"), cookie("mirl_session", "x")}, {});
  auto prepared = run(signed_in_request(app, "GET", "/api/state?x=1"));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->request.url, "http://homebox:3000/api/state?x=1");
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(prepared->request.headers, (std::vector<Header>{{"Cookie", "a=1; mirl_session=x"},
                                                            {"Origin", "http://homebox:3000"}}));
}

}  // namespace
}  // namespace mirl
