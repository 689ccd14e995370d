// send_for_json against the fixture: what a reply gives once its head has arrived, whatever
// became of its body, and what a reply that never came gives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture_server.hpp"
#include "link/server.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Each test scripts one reply at /api/thing and sends a single GET to it through a fresh client.
struct SendForJsonTest : ::testing::Test {
  testing::FixtureServer fixture;
  runtime::Runtime runtime{1, 1};

  std::expected<nlohmann::json, std::string> send(const nlohmann::json& rule,
                                                  std::optional<std::chrono::milliseconds> limit,
                                                  std::size_t body_limit = net::max_reply_body) {
    // This is a copy, so the case's rule stays as given while the path is forced to the one
    // requested.
    nlohmann::json scripted = rule;
    scripted["path"] = "/api/thing";
    fixture.script(scripted);
    // The client waits up to 10 s and takes at most body_limit bytes of body. The request's own
    // limit, when set, is what cuts the 800 ms stall cases short.
    PreparedRequest prepared{
        .client = std::make_shared<const net::HttpClient>(10s, body_limit),
        .request = {.method = "GET", .url = fixture.origin() + "/api/thing", .limit = limit},
    };
    auto task = send_for_json(std::move(prepared));
    return runtime.block_on(std::move(task));
  }
};

TEST_F(SendForJsonTest, OnceTheHeadIsInTheStatusDecidesAndABrokenBodyIsNull) {
  const nlohmann::json error = {{"error", "The meeting is over"}};
  // Cut after its closing brace, the body's first part is JSON of its own: still null.
  const std::string padded = error.dump() + "        ";
  const auto couldnt = std::unexpected(std::string(COULDNT_DO_THAT_TEXT));
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::optional<std::chrono::milliseconds> limit;
    std::expected<nlohmann::json, std::string> expected;
  };
  // Once a head arrives, 401 gives the sign-in text, and 500 gives the body's error text only when
  // the whole body came. A break, a stall past the limit or a cut inside a chunk gives the generic
  // text, and a 200 with a broken body gives null.
  const std::vector<Case> cases = {
      {"500 whole", {{"status", 500}, {"json", error}}, {}, std::unexpected("The meeting is over")},
      {"500 cut", {{"status", 500}, {"json", error}, {"cut_at", 12}}, {}, couldnt},
      {"500 cut after valid JSON",
       {{"status", 500}, {"body", padded}, {"cut_at", error.dump().size()}},
       {},
       couldnt},
      {"500 cut while chunked",
       {{"status", 500}, {"json", error}, {"cut_at", 12}, {"chunked", true}},
       {},
       couldnt},
      {"500 stalled past the limit",
       {{"status", 500}, {"json", error}, {"stall_at", 12}},
       800ms,
       couldnt},
      {"401 cut",
       {{"status", 401}, {"json", error}, {"cut_at", 5}},
       {},
       std::unexpected(sign_in_text())},
      {"200 cut", {{"status", 200}, {"json", {{"ok", true}}}, {"cut_at", 3}}, {}, nullptr},
      {"200 stalled past the limit",
       {{"status", 200}, {"json", {{"ok", true}}}, {"stall_at", 3}},
       800ms,
       nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.rule, c.limit), c.expected) << c.name;
  }
  // Larger than the client takes: the status still decides.
  EXPECT_EQ(send({{"status", 500}, {"body", std::string(5000, 'x')}}, {}, 1000), couldnt);
  EXPECT_EQ(send({{"status", 204}, {"body", std::string(5000, 'x')}, {"chunked", true}}, {}, 1000),
            nlohmann::json(nullptr));
}

TEST_F(SendForJsonTest, NoHeadIsCantReachMirl) {
  // Closing without any head reports the transport's own message after the Can't reach Mirl
  // prefix.
  auto dropped = send({{"close", true}}, {});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(
      dropped.error(),
      "Can't reach Mirl: Server returned nothing (no headers, no data): Empty reply from server");
  // A server that never answers is cut at the 800 ms limit, so the test does not wait out the
  // client's 10 s.
  auto silent = send({{"hang", true}}, 800ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_THAT(silent.error(), StartsWith("Can't reach Mirl: Timeout was reached"));
}

}  // namespace
}  // namespace mirl
