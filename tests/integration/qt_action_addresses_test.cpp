// What the web engine hands window main's navigation filter for an action address, on a real
// web view (under Xvfb): the page's text, but for the host, which Qt 6.4 hands over lowercased
// and percent-decoded (its QUrl normalises every host); nothing in its API keeps the page's own.

#include <gtest/gtest.h>

#include <QWebEngineView>
#include <string>
#include <vector>

#include "fixture_server.hpp"
#include "qt_support.hpp"
#include "shell/qt/qt_shell.hpp"

namespace mirl::qt {
namespace {

using test_support::wait_until;

TEST(ActionAddresses, ReachTheFilterWithTheQueryAsWrittenAndTheHostNormalised) {
  testing::FixtureServer server;
  QtShell shell{"com.lumerhoft.mirl.test"};
  server.script({{"path", "/start"},
                 {"headers", {{"Content-Type", "text/html; charset=utf-8"}}},
                 {"body", "<!doctype html><title>start</title><p>start</p>"}});
  std::vector<std::string> asked;
  WindowSpec spec{.label = "main",
                  .url = server.origin() + "/start",
                  .title = "Mirl",
                  .inner_size = {640, 480},
                  .navigation_filter = [&](std::string_view url) {
                    asked.emplace_back(url);
                    return url.starts_with("http:");
                  }};
  ASSERT_TRUE(shell.build_window(spec).has_value());
  ASSERT_TRUE(wait_until([&] { return shell.web_view("main")->title() == "start"; }));

  struct Case {
    std::string written;  // by the page
    std::string handed;   // to the filter
  };
  const Case cases[] = {
      {"mirl-desktop://record?meeting=M%201&x=a+b", "mirl-desktop://record?meeting=M%201&x=a+b"},
      {"mirl-desktop://lend-screen?bot=B7&name=Ada%20%C3%BC",
       "mirl-desktop://lend-screen?bot=B7&name=Ada%20%C3%BC"},
      {"mirl-desktop://Record?meeting=m1", "mirl-desktop://record?meeting=m1"},
      {"mirl-desktop://LEND-Screen?bot=B7", "mirl-desktop://lend-screen?bot=B7"},
      {"mirl-desktop://Re%63ord?Meeting=M", "mirl-desktop://record?Meeting=M"},
  };
  for (const auto& c : cases) {
    asked.clear();
    ASSERT_TRUE(shell.eval_script("main", "location.href = '" + c.written + "'").has_value());
    ASSERT_TRUE(wait_until([&] { return !asked.empty(); })) << c.written;
    EXPECT_EQ(asked, std::vector<std::string>{c.handed}) << c.written;
  }
  EXPECT_EQ(shell.web_view("main")->url().toString().toStdString(), spec.url);
}

}  // namespace
}  // namespace mirl::qt
