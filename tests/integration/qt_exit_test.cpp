// The program's own exit (the loop ended through the shell's exit, as the tray's quit and the
// exit signals do) while requests hang on the server: the run time then shuts down at once,
// and a cancelled request is never answered as a success.

#include <gtest/gtest.h>

#include <QTimer>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fixture_server.hpp"
#include "link/server.hpp"
#include "net/http.hpp"
#include "qt_support.hpp"
#include "runtime/runtime.hpp"
#include "shell/qt/qt_shell.hpp"

namespace mirl::qt {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

bool got(testing::FixtureServer& fixture, const std::string& path) {
  for (const auto& request : fixture.requests()) {
    if (request.at("path") == path) return true;
  }
  return false;
}

TEST(ProgramExit, EndsAtOnceWithRequestsHungOnTheServer) {
  testing::FixtureServer fixture;
  fixture.script({{"path", "/hang"}, {"hang", true}});
  // The head is in, the body never ends: a reply kept for its status, were it not cancelled.
  fixture.script({{"path", "/stall"}, {"json", {{"ok", true}}}, {"stall_at", 2}});
  auto client = std::make_shared<const net::HttpClient>(SIGNED_IN_REQUEST_LIMIT);

  QtShell shell("com.lumerhoft.mirl.test");
  auto runtime = std::make_unique<runtime::Runtime>(2, 2);
  using Outcome = std::promise<std::expected<net::HttpReply, std::string>>;
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (const std::string path : {"/hang", "/stall"}) {
    auto outcome = outcomes.emplace_back(std::make_shared<Outcome>());
    net::HttpRequest request{.method = "GET", .url = fixture.origin() + path};
    request.keep_cut_reply = true;
    runtime->spawn(
        [](auto client, net::HttpRequest request, auto outcome) -> asio::awaitable<void> {
          // Named: GCC 12 destroys a temporary of a co_await expression twice.
          auto job = runtime::run_blocking(
              [client, request, outcome] { outcome->set_value(client->send(request)); });
          co_await std::move(job);
        }(client, request, outcome));
  }

  const int code = test_support::run_steps(shell, {[&] {
                                             if (!got(fixture, "/hang") || !got(fixture, "/stall"))
                                               return false;
                                             shell.exit(0);
                                             return true;
                                           }});
  EXPECT_EQ(code, 0);

  auto shutdown = std::async(std::launch::async, [&] { return runtime->shutdown(); });
  ASSERT_EQ(shutdown.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get()) << "something on the run time held the exit";
  for (auto& outcome : outcomes) {
    auto result = outcome->get_future();
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::unexpected(std::string(net::TRANSFER_CANCELLED_TEXT)));
  }
}

}  // namespace
}  // namespace mirl::qt
