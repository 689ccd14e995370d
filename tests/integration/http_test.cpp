/*
 * Tests HttpClient against a local fixture server: sending, headers, bodies sent and streamed,
 * redirects, time and size limits, reply sinks, cut-off replies, malformed input, concurrency,
 * cancellation and TLS. Each HttpTest has a fresh fixture and a client with a 10 s limit. A test
 * scripts per-path replies with server.script before sending, and server.reset clears both the
 * rules and the request log between cases. Helpers build GET requests, filter the fixture's
 * request log by path, and base64-encode bytes to compare with the fixture's logged "base64" body.
 * The last two tests check TLS refusal and the detection of a hashed certificate folder.
 */
#include "net/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fixture_server.hpp"
#include "net/http_transport.hpp"
#include "runtime/exit.hpp"
#include "runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace mirl::net {
namespace {

using namespace std::chrono_literals;
using mirl::testing::FixtureServer;
using asio_awaitable = boost::asio::awaitable<void>;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Standard padded base64, three input bytes to four characters. For the two bytes of "{}", the
// group is 0x7B7D00, which gives the 6-bit values 30, 55 and 52, so "e30", plus "=" because there
// is no third byte: "e30=". Empty input gives "", which matches the empty body logged for the
// finish case.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16;
    if (i + 1 < bytes.size()) group |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) group |= bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    // The third and fourth characters become "=" when the group has no second or third input byte.
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

// Each char of the text becomes one byte, so UTF-8 text keeps its encoded bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The empty limit leaves the client's own time limit in force, as TimeLimitsOfClientAndRequest
// shows.
HttpRequest get(std::string url) {
  return {.method = "GET", .url = std::move(url), .headers = {}, .body = {}, .limit = {}};
}

// The logged requests whose path (with query) is the given one.
std::vector<nlohmann::json> requests_to(FixtureServer& server, const std::string& path) {
  // Compares the whole logged path, query included, so "/api/move/import?pause=1" matches only
  // itself.
  std::vector<nlohmann::json> found;
  for (const auto& request : server.requests()) {
    if (request.at("path") == path) found.push_back(request);
  }
  return found;
}

// A loopback port that nothing listens on: bound once by us, then released.
int closed_port() {
  // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads it back.
  // Closing the socket without listen leaves nothing accepting there, so a connect is refused. It
  // returns -1 if the bind or lookup fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

class HttpTest : public ::testing::Test {
 protected:
  FixtureServer server;
  HttpClient client{10s};
};

// The client keeps headers in the order received and repeats a header once for each value, so the
// list-valued X-Two gives two entries. header() matches names regardless of case and returns the
// first value, so "x-two" finds "b".
TEST_F(HttpTest, ReadsStatusReasonHeadersAndBody) {
  server.script({{"method", "GET"},
                 {"path", "/teapot"},
                 {"status", 418},
                 {"reason", "Short and Stout"},
                 {"body", "no coffee"},
                 {"headers", {{"X-One", "a"}, {"X-Two", {"b", "c"}}}}});

  auto reply = client.send(get(server.origin() + "/teapot"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->reason, "Short and Stout");
  EXPECT_EQ(reply->body_text(), "no coffee");
  std::vector<std::pair<std::string, std::string>> custom;
  for (const auto& header : reply->headers) {
    if (header.first.starts_with("X-")) custom.push_back(header);
  }
  EXPECT_EQ(custom, (std::vector<std::pair<std::string, std::string>>{
                        {"X-One", "a"}, {"X-Two", "b"}, {"X-Two", "c"}}));
  EXPECT_EQ(reply->header("x-two"), "b");
  EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply->header("X-Missing"), std::nullopt);

  // /health isn't scripted, so this is the fixture's default reply.
  auto health = client.send(get(server.origin() + "/health"));
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->reason, "OK");
  EXPECT_EQ(nlohmann::json::parse(health->body_text()), nlohmann::json({{"ok", true}}));
}

// Headers must go out in the given order and letter case, and an empty value is still sent. The
// 200 shows that the fixture accepted the session cookie.
TEST_F(HttpTest, SendsHeadersInOrderWithTheirValues) {
  HttpRequest request = get(server.origin() + "/api/state");
  request.headers = {{"Cookie", "a=1; mirl_session=x"},
                     {"Origin", server.origin()},
                     {"X-Empty", ""},
                     {"X-Last", "z"}};

  auto reply = client.send(request);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);  // the fixture saw the session cookie

  auto logged = requests_to(server, "/api/state");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["headers"]["cookie"], "a=1; mirl_session=x");
  EXPECT_EQ(logged[0]["headers"]["origin"], server.origin());
  EXPECT_EQ(logged[0]["headers"]["x-empty"], "");
  std::vector<std::string> order;
  for (const auto& pair : logged[0]["raw_headers"]) {
    std::string name = pair[0];
    if (name == "Cookie" || name == "Origin" || name.starts_with("X-")) order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Cookie", "Origin", "X-Empty", "X-Last"}));
}

TEST_F(HttpTest, BodiesArriveIntact) {
  // Larger than curl's thresholds for "Expect: 100-continue" and one socket write.
  std::vector<std::uint8_t> pcm(200'000);
  // The i / 256 term shifts the i * 7 pattern every 256 bytes, so the body's bytes vary rather
  // than repeating a short cycle.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const nlohmann::json value = {{"name", "Büro-PC \"1\""}, {"parts", 3}};

  struct Case {
    std::string method;
    std::string path;
    std::function<void(HttpRequest&)> attach;
    std::string body_base64;
    std::optional<std::string> content_type;
  };
  // The cases are a JSON body, a binary one, a body with an explicit type, raw bytes with no
  // Content-Type at all, and an empty body. Each expected body is given in base64 as the fixture
  // logs it.
  const std::vector<Case> cases = {
      {"POST", "/api/devices", [&](HttpRequest& r) { set_json_body(r, value); },
       base64(bytes_of(value.dump())), "application/json"},
      {"PUT", "/api/meetings/m1/parts/0", [&](HttpRequest& r) { set_octet_stream_body(r, pcm); },
       base64(pcm), "application/octet-stream"},
      {"POST", "/api/move/import?pause=1",
       [&](HttpRequest& r) { set_body(r, "application/json", bytes_of("{\"raw\": [1,2]}")); },
       base64(bytes_of("{\"raw\": [1,2]}")), "application/json"},
      {"POST", "/api/meetings/m1/start", [&](HttpRequest& r) { r.body = bytes_of("{}"); },
       base64(bytes_of("{}")), std::nullopt},
      {"POST", "/api/meetings/m1/finish",
       [&](HttpRequest& r) { r.body = std::vector<std::uint8_t>{}; }, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request{.method = c.method,
                        .url = server.origin() + c.path,
                        .headers = {{"Cookie", "mirl_session=s"}},
                        .body = {},
                        .limit = {}};
    c.attach(request);
    auto reply = client.send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 200) << reply->body_text();

    auto logged = requests_to(server, c.path);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["method"], c.method);
    EXPECT_EQ(logged[0]["base64"], c.body_base64);
    const auto& headers = logged[0]["headers"];
    if (c.content_type) {
      EXPECT_EQ(headers.value("content-type", ""), *c.content_type);
    } else {
      EXPECT_FALSE(headers.contains("content-type")) << headers.dump();
    }
    // No request may carry "Expect", so large bodies go out without waiting for an interim answer.
    EXPECT_FALSE(headers.contains("expect"));
  }
  // Text that isn't UTF-8 is sent with replacement characters rather than throwing.
  HttpRequest latin1 = get("http://unused");
  set_json_body(latin1, {{"name", "B\xFCro"}});
  // The byte 0xFC is not valid UTF-8 on its own, so the serialised JSON holds the three-byte
  // replacement character in its place.
  EXPECT_EQ(latin1.body, bytes_of("{\"name\":\"B\xEF\xBF\xBDro\"}"));
  // A second body replaces the first body's content type rather than adding another.
  HttpRequest twice = get("http://unused");
  set_json_body(twice, value);
  set_octet_stream_body(twice, pcm);
  EXPECT_EQ(twice.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "application/octet-stream"}}));
}

// Five redirects are covered: a 302 to another path, a 303 after a POST, a 302 to another host
// name for the same port, and a redirect to itself.
TEST_F(HttpTest, FollowsRedirects) {
  server.script({{"path", "/old"}, {"status", 302}, {"headers", {{"Location", "/api/state"}}}});
  server.script({{"method", "POST"},
                 {"path", "/submit"},
                 {"status", 303},
                 {"headers", {{"Location", "/health"}}}});
  // Another host name for the same server: the session cookie must not follow.
  server.script(
      {{"path", "/away"},
       {"status", 302},
       {"headers",
        {{"Location", "http://localhost:" + std::to_string(server.port()) + "/landing"}}}});
  server.script({{"path", "/landing"}, {"body", "landed"}});
  server.script({{"path", "/loop"}, {"status", 302}, {"headers", {{"Location", "/loop"}}}});

  HttpRequest old = get(server.origin() + "/old");
  old.headers = {{"Cookie", "mirl_session=s"}};
  auto reply = client.send(old);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  // The state reply lists threads only when the session cookie arrived, so the cookie followed the
  // redirect within the same host.
  EXPECT_THAT(reply->body_text(), HasSubstr("\"threads\""));
  EXPECT_EQ(reply->header("Location"), std::nullopt);  // the final reply's headers only

  HttpRequest submit{
      .method = "POST", .url = server.origin() + "/submit", .headers = {}, .body = {}, .limit = {}};
  set_json_body(submit, {{"a", 1}});
  reply = client.send(submit);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body_text(), "{\"ok\":true}");
  auto health = requests_to(server, "/health");
  ASSERT_EQ(health.size(), 1u);
  // After the 303 the POST went on as a GET.
  EXPECT_EQ(health[0]["method"], "GET");

  HttpRequest away = get(server.origin() + "/away");
  away.headers = {{"Cookie", "mirl_session=s"}};
  reply = client.send(away);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body_text(), "landed");
  auto landing = requests_to(server, "/landing");
  ASSERT_EQ(landing.size(), 1u);
  // The redirect to "localhost" counts as another host, so the cookie was dropped although the
  // server is the same.
  EXPECT_FALSE(landing[0]["headers"].contains("cookie")) << landing[0].dump();

  reply = client.send(get(server.origin() + "/loop"));
  // A redirect to itself ends in an error once the redirect maximum is reached, not in a reply.
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error(), StartsWith("Number of redirects hit maximum amount"));
}

// A POST asked to keep its method on redirects goes on as a POST with its whole body after
// a 301 or 302, as after a 307; a 303 still turns it into a GET, and without asking a 301 or
// 302 does too.
TEST_F(HttpTest, APostMayKeepItsMethodAndBodyOnRedirects) {
  const std::string body = R"({"export": "0123456789"})";
  struct Case {
    int status;
    bool keep;
    std::string method;  // at the new address
  };
  const std::vector<Case> cases = {
      {301, true, "POST"}, {302, true, "POST"}, {307, true, "POST"},
      {303, true, "GET"},  {301, false, "GET"}, {302, false, "GET"},
  };
  // Each case resets the fixture, and the one-time /upload rule keeps the /landed log to a single
  // request. A GET arrives with an empty body; a kept POST with the whole JSON body.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.keep ? " keeping the method" : ""));
    server.reset();
    server.script({{"path", "/upload"},
                   {"status", c.status},
                   {"headers", {{"Location", "/landed"}}},
                   {"times", 1}});
    server.script({{"path", "/landed"}, {"body", "landed"}});
    HttpRequest request{.method = "POST", .url = server.origin() + "/upload"};
    set_body(request, "application/json", bytes_of(body));
    request.keep_method_on_redirect = c.keep;
    auto reply = client.send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->body_text(), "landed");
    auto landed = requests_to(server, "/landed");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0]["method"], c.method);
    EXPECT_EQ(landed[0]["body"], c.method == "POST" ? body : "");
  }
}

// A body read as it is sent that fails, or ends before the size it declared, ends the
// transfer at once with the reason, rather than leaving the server waiting for the rest.
TEST_F(HttpTest, ABodySourceThatFailsOrEndsEarlyEndsTheTransfer) {
  // The declared size is 1 MiB (1,048,576 bytes); every case stops supplying data before reaching
  // it.
  constexpr std::uint64_t declared = 1 << 20;
  struct Case {
    std::string name;
    std::uint64_t ends_at;               // where the source runs out or fails
    std::optional<std::string> failure;  // none: it runs out
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ends at once", 0, std::nullopt, "The file got shorter while it was sent"},
      {"ends half way", declared / 2, std::nullopt, "The file got shorter while it was sent"},
      {"fails half way", declared / 2, "Input/output error", "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{.method = "POST", .url = server.origin() + "/api/move/import"};
    request.headers = {{"Content-Type", "application/json"}, {"Cookie", "mirl_session=s"}};
    // read fills `into` from `offset` and returns how many bytes it wrote. A return of 0 before
    // the declared size means the source ran out; an unexpected carries a failure text.
    request.body_source = HttpRequest::BodySource{
        .size = declared,
        .read = [&c](std::uint64_t offset,
                     std::span<char> into) -> std::expected<std::size_t, std::string> {
          if (offset >= c.ends_at) {
            if (c.failure) return std::unexpected(*c.failure);
            return 0;
          }
          // Never writes past ends_at. In the half-way cases ends_at is 524,288, so at offset
          // 524,000 at most 288 bytes are given, whatever the span's size.
          const auto count = std::min<std::uint64_t>(into.size(), c.ends_at - offset);
          std::fill_n(into.begin(), count, ' ');
          return static_cast<std::size_t>(count);
        }};
    // Without the end it would wait for the client's whole limit.
    auto sent = std::async(std::launch::async, [&] { return client.send(request); });
    ASSERT_EQ(sent.wait_for(5s), std::future_status::ready) << "the transfer waited on";
    auto reply = sent.get();
    ASSERT_FALSE(reply.has_value()) << reply->status;
    EXPECT_EQ(reply.error(), c.text);
  }
  // Because every source fell short, the fixture never logged a whole request.
  EXPECT_EQ(server.requests(), nlohmann::json::array()) << "no request arrived whole";
}

TEST_F(HttpTest, TimeLimitsOfClientAndRequest) {
  server.script({{"path", "/slow"}, {"delay_ms", 3000}, {"body", "late"}});
  server.script({{"path", "/bit-slow"}, {"delay_ms", 1200}, {"body", "on time"}});

  // 800 ms is shorter than the 3 s delay of /slow but not than the 1.2 s of /bit-slow, so only the
  // request's own limit decides the second call.
  HttpClient quick(800ms);
  auto reply = quick.send(get(server.origin() + "/slow"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error(), StartsWith("Timeout was reached: Operation timed out after"));

  // The request's own limit wins over the client's, in both directions.
  HttpRequest unlimited = get(server.origin() + "/bit-slow");
  unlimited.limit = no_limit;
  reply = quick.send(unlimited);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body_text(), "on time");

  // A client built with std::nullopt has no time limit of its own, so the failure comes from the
  // request's 800 ms.
  HttpClient patient(std::nullopt);
  HttpRequest limited = get(server.origin() + "/slow");
  limited.limit = 800ms;
  reply = patient.send(limited);
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error(), StartsWith("Timeout was reached"));
}

TEST_F(HttpTest, TransportFailuresBecomeReadableTexts) {
  const int port = closed_port();
  ASSERT_GT(port, 0);
  auto refused = client.send(get("http://127.0.0.1:" + std::to_string(port) + "/health"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), StartsWith("Couldn't connect to server: "));
  EXPECT_THAT(refused.error(), HasSubstr("127.0.0.1 port " + std::to_string(port)));
  EXPECT_THAT(refused.error(), ::testing::EndsWith(": Connection refused"));

  // Dropped once, after an earlier request to the same server: the caller sees the failure,
  // and the request went out once (not resent on a fresh connection).
  server.script(
      {{"method", "POST"}, {"path", "/api/meetings/m1/finish"}, {"close", true}, {"times", 1}});
  // The earlier /health call leaves a connection to this server, so the dropped POST may go out on
  // a reused connection. The log count of 1 shows it was not sent again on a new one.
  ASSERT_TRUE(client.send(get(server.origin() + "/health")).has_value());
  HttpRequest finish{.method = "POST",
                     .url = server.origin() + "/api/meetings/m1/finish",
                     .headers = {{"Cookie", "mirl_session=s"}},
                     .body = {},
                     .limit = {}};
  set_json_body(finish, {{"parts", 2}});
  auto dropped = client.send(finish);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(),
            "Server returned nothing (no headers, no data): Empty reply from server");
  EXPECT_EQ(requests_to(server, "/api/meetings/m1/finish").size(), 1u);
}

// A body of exactly 1000 bytes passes a 1000-byte limit; 5000 bytes fail whether the length is
// declared or the reply comes in chunks.
TEST_F(HttpTest, RepliesOverTheBodyLimitFailCleanly) {
  const std::string exactly(1000, 'x');
  server.script({{"path", "/exact"}, {"body", exactly}});
  server.script({{"path", "/sized"}, {"body", std::string(5000, 'y')}});
  server.script({{"path", "/streamed"}, {"body", std::string(5000, 'z')}, {"chunked", true}});

  HttpClient small(10s, 1000);
  auto reply = small.send(get(server.origin() + "/exact"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body_text(), exactly);
  // With a declared length and without one (the reply arrives in chunks).
  for (const std::string path : {"/sized", "/streamed"}) {
    reply = small.send(get(server.origin() + path));
    ASSERT_FALSE(reply.has_value()) << path;
    EXPECT_EQ(reply.error(), "The reply is larger than 1000 bytes") << path;
  }
  // The client is still usable afterwards.
  reply = small.send(get(server.origin() + "/health"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The same /sized reply succeeds with a 64 MiB limit and no time limit, so the failure above
  // came from the size limit alone.
  EXPECT_EQ(
      HttpClient(std::nullopt, 64 * 1024 * 1024).send(get(server.origin() + "/sized"))->status,
      200);
}

// A success's body goes to the sink in pieces as it arrives, past the client's size limit;
// other replies are read as usual, and a sink's failure ends the transfer with its text.
TEST_F(HttpTest, ASinkTakesASuccessBodyPastTheSizeLimit) {
  const std::string block = "0123456789abcdefghijklmnopqrstuvwxyz";
  const int times = 10000;  // 360,000 bytes
  std::string whole;
  for (int i = 0; i < times; ++i) whole += block;
  // Both scripted replies send the 36-byte block 10,000 times. /moved answers 302 with a body of
  // its own that must not reach the sink, since `taken` must equal only the final 360,000 bytes.
  server.script({{"path", "/sized"}, {"body", block}, {"repeat", times}});
  server.script({{"path", "/streamed"}, {"body", block}, {"repeat", times}, {"chunked", true}});
  server.script({{"path", "/moved"},
                 {"status", 302},
                 {"body", "the redirect's own body"},
                 {"headers", {{"Location", "/sized"}}}});
  server.script({{"path", "/refused"}, {"status", 403}, {"json", {{"error", "No"}}}});

  HttpClient small(10s, 1000);
  for (const std::string path : {"/sized", "/streamed", "/moved"}) {
    SCOPED_TRACE(path);
    std::string taken;
    std::size_t pieces = 0;
    HttpRequest request = get(server.origin() + path);
    request.body_sink = [&](std::string_view piece) -> std::expected<void, std::string> {
      taken += piece;
      ++pieces;
      return {};
    };
    auto reply = small.send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 200);
    // With a sink the reply's own body stays empty, and more than one piece shows the body was
    // passed on as it arrived.
    EXPECT_TRUE(reply->body.empty());
    EXPECT_TRUE(taken == whole) << taken.size() << " bytes taken";
    EXPECT_GT(pieces, 1u);
  }

  bool called = false;
  HttpRequest refused = get(server.origin() + "/refused");
  refused.body_sink = [&](std::string_view) -> std::expected<void, std::string> {
    called = true;
    return {};
  };
  auto reply = small.send(refused);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 403);
  EXPECT_EQ(reply->body_text(), R"({"error":"No"})");
  // A 403 is read into the reply as usual, so a small error body is not lost to the sink.
  EXPECT_FALSE(called);

  HttpRequest failing = get(server.origin() + "/sized");
  failing.body_sink = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("No space left on device");
  };
  auto failed = small.send(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No space left on device");
  // With keep_cut_reply the same sink failure returns the 200 reply with the failure text in
  // body_failure.
  failing.keep_cut_reply = true;
  reply = small.send(failing);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body_failure, "No space left on device");
}

TEST_F(HttpTest, MalformedRequestsFailBeforeSending) {
  const std::string origin = server.origin();
  struct Case {
    std::string name;
    HttpRequest request;
    std::string error_start;
  };
  // The helper builds a /health GET whose second header is the one under test, after a valid
  // Origin.
  auto with_header = [&](std::string name, std::string value) {
    HttpRequest request = get(origin + "/health");
    request.headers = {{"Origin", origin}, {std::move(name), std::move(value)}};
    return request;
  };
  auto with_url = [](std::string url) { return get(std::move(url)); };
  HttpRequest bad_method = get(origin + "/health");
  bad_method.method = "GE T";
  // URL problems, control characters in header values, invalid header names and a method with a
  // space are all caught before sending. The empty request log at the end proves that nothing
  // reached the fixture.
  const std::vector<Case> cases = {
      {"space in url", with_url(origin + "/a b"), "The address isn't a valid URL"},
      {"line break in url", with_url(origin + "/a\r\nX-Injected: 1"),
       "The address isn't a valid URL"},
      {"empty url", with_url(""), "The address isn't a valid URL"},
      {"unclosed bracket", with_url("http://[::1/health"), "URL using bad/illegal format"},
      {"bad port", with_url("http://127.0.0.1:99999/health"), "URL using bad/illegal format"},
      {"other scheme", with_url("ftp://127.0.0.1/health"), "Unsupported protocol"},
      {"CR LF in value", with_header("Cookie", "a=1\r\nX-Injected: 1"),
       "Invalid value for the header Cookie"},
      {"LF in value", with_header("X-Note", "a\nb"), "Invalid value for the header X-Note"},
      {"NUL in value", with_header("X-Note", std::string("a\0b", 3)),
       "Invalid value for the header X-Note"},
      {"space in name", with_header("Bad Name", "v"), "A header's name isn't valid"},
      {"colon in name", with_header("X:Y", "v"), "A header's name isn't valid"},
      {"bad method", bad_method, "The request's method isn't valid"},
  };
  for (const auto& c : cases) {
    auto reply = client.send(c.request);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_THAT(reply.error(), StartsWith(c.error_start)) << c.name;
  }
  EXPECT_EQ(server.requests(), nlohmann::json::array());
}

TEST_F(HttpTest, OneClientServesManyThreadsAtOnce) {
  // 8 threads with 12 requests each make 96 PUTs through one shared client. Part n is sent by
  // thread n / 12, and each body is "part n".
  constexpr int threads = 8;
  constexpr int per_thread = 12;
  // One failure list per thread, so no two workers write to the same vector.
  std::vector<std::vector<std::string>> failures(threads);
  {
    // The jthreads join when this block ends, so every request has finished before the lists are
    // checked.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          const int n = t * per_thread + i;
          HttpRequest request{.method = "PUT",
                              .url = server.origin() + "/api/meetings/m/parts/" + std::to_string(n),
                              .headers = {{"Cookie", "mirl_session=s"}},
                              .body = {},
                              .limit = {}};
          set_octet_stream_body(request, bytes_of("part " + std::to_string(n)));
          auto reply = client.send(request);
          if (!reply)
            failures[t].push_back(reply.error());
          else if (reply->status != 200)
            failures[t].push_back(std::to_string(reply->status));
        }
      });
    }
  }
  for (const auto& list : failures) EXPECT_THAT(list, ::testing::IsEmpty());

  // The fixture's control path returns the stored parts keyed "m/n", with each body in base64.
  net::HttpRequest parts = get(server.origin() + "/__control/parts");
  auto stored = client.send(parts);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  auto json = nlohmann::json::parse(stored->body_text());
  ASSERT_EQ(json.size(), static_cast<std::size_t>(threads * per_thread));
  for (int n = 0; n < threads * per_thread; ++n) {
    EXPECT_EQ(json.value("m/" + std::to_string(n), ""),
              base64(bytes_of("part " + std::to_string(n))));
  }
}

TEST_F(HttpTest, AwaitableSendRunsOnTheBlockingPool) {
  runtime::Runtime runtime(2, 2);
  // block_on waits for the awaitable co_send on the runtime and returns its reply; the runtime is
  // then shut down before the checks.
  auto reply = runtime.block_on(co_send(client, get(server.origin() + "/health")));
  runtime.shutdown();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
}

// Waits (bounded) until the fixture has received a request to the path.
bool fixture_got(FixtureServer& server, const std::string& path) {
  // Polls the request log every 20 ms for up to 10 s, because the send runs on another thread.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!requests_to(server, path).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(HttpTest, TheExitCancelsTransfersInFlightAtOnce) {
  server.script({{"path", "/hang"}, {"hang", true}});
  // The head has arrived; the body never ends.
  server.script({{"path", "/stall"}, {"status", 200}, {"body", "{\"ok\": true}"}, {"stall_at", 4}});
  struct Case {
    std::string path;
    std::optional<std::chrono::milliseconds> limit;
    bool keep_cut_reply;
  };
  const std::vector<Case> cases = {
      {"/hang", std::nullopt, false},
      {"/hang", no_limit, false},
      {"/stall", std::nullopt, false},
      {"/stall", std::nullopt, true},  // a cancelled body is no reply, whatever the status
  };
  // Each case resets the fixture and scripts it again, because reset clears the rules. /hang never
  // answers; /stall sends the head and 4 bytes of the body, then stops. The cases cover the
  // default limit, no limit at all, and keep_cut_reply, which must still give no reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.keep_cut_reply ? " keeping cut replies" : ""));
    server.reset();
    server.script({{"path", "/hang"}, {"hang", true}});
    server.script(
        {{"path", "/stall"}, {"status", 200}, {"body", "{\"ok\": true}"}, {"stall_at", 4}});
    std::stop_source exit;
    HttpClient patient(60s);
    HttpRequest request = get(server.origin() + c.path);
    request.limit = c.limit;
    request.keep_cut_reply = c.keep_cut_reply;
    auto sent = std::async(std::launch::async, [&] {
      // ExitScope ties the stop token to the thread that sends, which is how request_stop reaches
      // the transfer.
      runtime::ExitScope scope(exit.get_token());
      return patient.send(request);
    });
    ASSERT_TRUE(fixture_got(server, c.path));
    // Still running after 200 ms shows that the transfer was waiting, so the cancellation, and not
    // an early end, is what finishes it.
    EXPECT_EQ(sent.wait_for(200ms), std::future_status::timeout) << "it did not hang";
    exit.request_stop();
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    auto reply = sent.get();
    ASSERT_FALSE(reply.has_value()) << reply->status;
    EXPECT_EQ(reply.error(), TRANSFER_CANCELLED_TEXT);
  }

  // After the exit nothing more goes out.
  server.reset();
  // The stop is requested before the send starts, so the client must return the cancellation text
  // at once and log no request.
  std::stop_source exit;
  exit.request_stop();
  auto late = std::async(std::launch::async, [&] {
    runtime::ExitScope scope(exit.get_token());
    return client.send(get(server.origin() + "/health"));
  });
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), std::unexpected(std::string(TRANSFER_CANCELLED_TEXT)));
  EXPECT_EQ(server.requests(), nlohmann::json::array());
}

TEST_F(HttpTest, ShuttingDownTheRuntimeCancelsItsTransfers) {
  server.script({{"path", "/hang"}, {"hang", true}});
  auto outcome = std::make_shared<std::promise<std::expected<HttpReply, std::string>>>();
  // The runtime is used for this test only, and the hanging transfer runs as its blocking job.
  auto runtime = std::make_unique<runtime::Runtime>(1, 1);
  // The client and URL are parameters of the coroutine, so they live in its frame, which the
  // blocking job's references rely on.
  runtime->spawn([](HttpClient client, std::string url, auto outcome) -> asio_awaitable {
    // Named: GCC 12 destroys a temporary of a co_await expression twice.
    auto job = runtime::run_blocking(
        [&client, &url, outcome] { outcome->set_value(client.send(get(url))); });
    co_await std::move(job);
  }(client, server.origin() + "/hang", outcome));
  ASSERT_TRUE(fixture_got(server, "/hang"));

  auto shutdown = std::async(std::launch::async, [&] { return runtime->shutdown(); });
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  // shutdown() returns true here; the false case that the message names would mean the transfer
  // held it up.
  EXPECT_TRUE(shutdown.get()) << "the transfer held the shut-down";
  auto result = outcome->get_future();
  // The outcome must already be set when the shutdown returns, so the cancelled send finished
  // before the runtime stopped.
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::unexpected(std::string(TRANSFER_CANCELLED_TEXT)));
}

TEST_F(HttpTest, ARepliesStatusSurvivesItsBodyBreakingOffWhenAsked) {
  const std::string body = R"({"error": "Boom", "more": "0123456789"})";
  HttpClient small(10s, 1000);
  struct Case {
    std::string name;
    nlohmann::json rule;
    // An empty limit keeps the client's 10 s; only the stalled case uses 700 ms.
    std::optional<std::chrono::milliseconds> limit;
    int status;
    std::string failure_start;
  };
  // A body cut off after its head, a stall past the limit, and a reply over the 1000-byte size
  // limit all fail by default. With keep_cut_reply each returns the status, an empty body and a
  // body_failure starting with the same text.
  const std::vector<Case> cases = {
      {"cut with a length",
       {{"status", 500}, {"body", body}, {"cut_at", 10}},
       {},
       500,
       "Transferred a partial file"},
      {"cut while chunked",
       {{"status", 503}, {"body", body}, {"cut_at", 10}, {"chunked", true}},
       {},
       503,
       "Transferred a partial file"},
      {"cut with no byte of it",
       {{"status", 401}, {"body", body}, {"cut_at", 0}},
       {},
       401,
       "Transferred a partial file"},
      {"stalled past the limit",
       {{"status", 200}, {"body", body}, {"stall_at", 10}},
       700ms,
       200,
       "Timeout was reached"},
      {"over the size limit",
       {{"status", 500}, {"body", std::string(5000, 'x')}},
       {},
       500,
       "The reply is larger than 1000 bytes"},
      {"over the size limit, chunked",
       {{"status", 200}, {"body", std::string(5000, 'x')}, {"chunked", true}},
       {},
       200,
       "The reply is larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is copied so that the path can be added; a later script for /broken takes over from
    // the earlier one, as each case's replies show.
    nlohmann::json rule = c.rule;
    rule["path"] = "/broken";
    server.script(rule);
    HttpRequest request = get(server.origin() + "/broken");
    request.limit = c.limit;
    auto failed = small.send(request);
    ASSERT_FALSE(failed.has_value()) << "by default a broken body fails the transfer";
    EXPECT_THAT(failed.error(), StartsWith(c.failure_start));

    request.keep_cut_reply = true;
    auto reply = small.send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(reply->body.empty());
    ASSERT_TRUE(reply->body_failure.has_value());
    EXPECT_THAT(*reply->body_failure, StartsWith(c.failure_start));
  }

  // A whole reply has no failure; without a head there is no reply to keep.
  HttpRequest whole = get(server.origin() + "/health");
  whole.keep_cut_reply = true;
  auto reply = small.send(whole);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->body_failure, std::nullopt);
  EXPECT_EQ(reply->body_text(), R"({"ok":true})");
  // A dropped connection, no answer, and a redirect to a closed port give no head to keep, so even
  // with keep_cut_reply they fail.
  server.script({{"path", "/dropped"}, {"close", true}});
  server.script({{"path", "/silent"}, {"hang", true}});
  // A redirect whose target is gone: its head is not the reply.
  server.script({{"path", "/moved"},
                 {"status", 302},
                 {"headers", {{"Location", "http://127.0.0.1:" + std::to_string(closed_port())}}}});
  for (const std::string path : {"/dropped", "/silent", "/moved"}) {
    HttpRequest request = get(server.origin() + path);
    request.keep_cut_reply = true;
    request.limit = 700ms;
    auto none = small.send(request);
    EXPECT_FALSE(none.has_value()) << path << " gave status " << none->status;
  }
}

TEST_F(HttpTest, FixtureAnswersSignedInRequestsOnlyWithASession) {
  struct Case {
    std::string method;
    std::string path;
  };
  const std::vector<Case> cases = {{"GET", "/api/state"},
                                   {"GET", "/api/meetings/m1"},
                                   {"GET", "/api/computers"},
                                   {"POST", "/api/devices"},
                                   {"GET", "/api/move/export"}};
  for (const auto& c : cases) {
    // Of the three cookie texts only "mirl_cloud=c" starts with "mirl_", so only it gets 200; no
    // cookie and "other=1" get 401.
    for (const std::string cookie : {"", "other=1", "mirl_cloud=c"}) {
      HttpRequest request{.method = c.method,
                          .url = server.origin() + c.path,
                          .headers = {},
                          .body = {},
                          .limit = {}};
      if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
      // POST requests get a JSON body so that they are complete apart from the cookie.
      if (c.method == "POST") set_json_body(request, {{"name", "box"}});
      auto reply = client.send(request);
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(reply->status, cookie.starts_with("mirl_") ? 200 : 401) << c.path << " " << cookie;
    }
  }
}

// Transfers verify against the system's certificates, from its hashed folder where there is
// one: a self-signed certificate is refused on every new connection, before a request is sent.
TEST(HttpTlsTest, ASelfSignedCertificateIsRefusedOnEveryConnection) {
  mirl::testing::TempDir dir;
  // The fixture serves TLS with a certificate made in the temporary folder.
  FixtureServer server{mirl::testing::make_fixture_certificate(dir.path())};
  HttpClient client{10s};
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/health";
  // Two sends check that the refusal repeats on a second connection rather than happening only on
  // the first.
  for (int connection = 0; connection < 2; ++connection) {
    auto reply = client.send(get(url));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(),
              "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: "
              "self-signed certificate");
  }
  // The refusal comes during the handshake, so the fixture logs no /health request.
  EXPECT_TRUE(requests_to(server, "/health").empty());
}

// Only a folder that OpenSSL can look issuers up in takes the bundle's place.
TEST(CertificateFolderTest, OnlyOpenSslHashedNamesOfFilesCount) {
  enum class Kind { file, link_to_file, dangling_link, folder };
  struct Case {
    std::string name;
    Kind kind;
    bool hashed;
  };
  // Only a regular file, or a link to one, named as eight hex digits, a dot and a number counts. A
  // bundle name, an "r" suffix, a dangling link, a folder, seven digits, a non-hex letter and a
  // missing number do not.
  const std::vector<Case> cases = {
      {"5ad8a5d6.0", Kind::file, true},           {"5ad8a5d6.1", Kind::link_to_file, true},
      {"ca-certificates.crt", Kind::file, false}, {"5ad8a5d6.r0", Kind::file, false},
      {"5ad8a5d6.0", Kind::dangling_link, false}, {"5ad8a5d6.0", Kind::folder, false},
      {"5ad8a5d.0", Kind::file, false},           {"5ad8a5dg.0", Kind::file, false},
      {"5ad8a5d6.", Kind::file, false},
  };
  for (const auto& c : cases) {
    mirl::testing::TempDir dir;
    const auto entry = dir.path() / c.name;
    // Every folder also holds a plain cert.pem, so a link has a target, and a folder with only an
    // unhashed name shows that a certificate file alone is not enough.
    std::ofstream(dir.path() / "cert.pem") << "-----BEGIN CERTIFICATE-----\n";
    switch (c.kind) {
      case Kind::file:
        std::ofstream(entry) << "-----BEGIN CERTIFICATE-----\n";
        break;
      case Kind::link_to_file:
        std::filesystem::create_symlink("cert.pem", entry);
        break;
      case Kind::dangling_link:
        std::filesystem::create_symlink("gone.pem", entry);
        break;
      case Kind::folder:
        std::filesystem::create_directory(entry);
        break;
    }
    EXPECT_EQ(is_hashed_certificate_folder(dir.path()), c.hashed) << c.name;
  }
  mirl::testing::TempDir empty;
  // A path that does not exist is not a hashed folder either.
  EXPECT_FALSE(is_hashed_certificate_folder(empty.path() / "missing"));
}

}  // namespace
}  // namespace mirl::net
