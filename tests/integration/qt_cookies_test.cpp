// The Qt shell's cookie queries: the matching rules on their own, then real pages of the
// fixture server setting cookies in real web profiles.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QThread>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture_server.hpp"
#include "shell/qt/cookie_mirror.hpp"
#include "shell/qt/qt_shell.hpp"
#include "temp_dir.hpp"

namespace mirl::qt {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::TempDir;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(5);
  }
  return true;
}

class DataHome {
 public:
  explicit DataHome(const std::filesystem::path& path) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", path.c_str(), 1);
  }
  ~DataHome() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

QNetworkCookie cookie(const char* name, const char* domain, const char* path, bool secure = false,
                      std::optional<QDateTime> expires = std::nullopt) {
  QNetworkCookie made(name, "v");
  made.setDomain(QString::fromLatin1(domain));
  made.setPath(QString::fromLatin1(path));
  made.setSecure(secure);
  if (expires) made.setExpirationDate(*expires);
  return made;
}

std::string names(const std::vector<QNetworkCookie>& found) {
  std::string joined;
  for (const auto& one : found) joined += (joined.empty() ? "" : ",") + one.name().toStdString();
  return joined;
}

TEST(CookiesForRequest, MatchesDomainPathSecureAndExpiry) {
  const auto now = QDateTime::currentDateTimeUtc();
  const std::vector<QNetworkCookie> all{
      cookie("host", "app.example.com", "/"),
      cookie("domain", ".example.com", "/"),
      cookie("api", "app.example.com", "/api"),
      cookie("api_secure", "app.example.com", "/api/", true),
      cookie("expired", "app.example.com", "/", false, now.addSecs(-1)),
      cookie("later", "app.example.com", "/", false, now.addSecs(3600)),
      cookie("suffix", ".ample.com", "/"),
  };
  const std::map<std::string, std::string> cases{
      {"http://app.example.com/", "host,domain,later"},
      {"http://app.example.com", "host,domain,later"},
      {"http://APP.Example.com:8080/api/x?q=1", "api,host,domain,later"},
      {"https://app.example.com/api/x", "api_secure,api,host,domain,later"},
      {"wss://app.example.com/api/", "api_secure,api,host,domain,later"},
      {"http://app.example.com/api", "api,host,domain,later"},
      {"http://app.example.com/apix", "host,domain,later"},
      {"http://example.com/", "domain"},
      {"http://other.example.com/api", "domain"},
      {"http://notexample.com/", ""},
      {"http://ample.com/", "suffix"},
      {"http://127.0.0.1:8080/", ""},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(names(cookies_for_request(all, QUrl(QString::fromStdString(url)), now)), expected);
  }
}

std::optional<Cookie> named(const std::vector<Cookie>& cookies, const std::string& name) {
  for (const auto& one : cookies) {
    if (one.name == name) return one;
  }
  return std::nullopt;
}

std::string names(const std::vector<Cookie>& found) {
  std::string joined;
  for (const auto& one : found) joined += (joined.empty() ? "" : ",") + one.name;
  return joined;
}

WindowSpec window_at(std::string label, std::string url, bool persistent) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = "Mirl";
  spec.inner_size = {400, 300};
  spec.persistent_profile = persistent;
  return spec;
}

bool title_becomes(QWebEngineView* view, const QString& title) {
  return wait_until([&] { return view->title() == title; });
}

class CookiesTest : public ::testing::Test {
 protected:
  FixtureServer server;
  TempDir data;
  DataHome data_home{data.path()};
};

TEST_F(CookiesTest, SignedInWindowCarriesTheSessionOnlyToItsOwnHost) {
  QtShell shell{"com.lumerhoft.mirl.test"};
  const std::string origin = server.origin();
  ASSERT_TRUE(shell.build_window(window_at("main", origin + "/signin", true)));
  ASSERT_TRUE(title_becomes(shell.web_view("main"), "Signed in"));

  auto for_server = shell.cookies_for_url("main", origin);
  ASSERT_TRUE(for_server.has_value()) << for_server.error();
  ASSERT_EQ(names(*for_server), "mirl_session");
  const Cookie session = for_server->front();
  EXPECT_TRUE(session.value.starts_with("session-"));
  EXPECT_TRUE(session.http_only);
  EXPECT_FALSE(session.secure);
  EXPECT_EQ(session.domain, "127.0.0.1");
  EXPECT_EQ(session.path, "/");

  // Cookies of other hosts: one for the whole of example.com, one for app.example.com alone,
  // set through the engine as a page of that host would.
  const std::string other = "http://app.example.com:" + std::to_string(server.port());
  auto* store = shell.web_view("main")->page()->profile()->cookieStore();
  QNetworkCookie cloud("mirl_cloud", "foreign-1");
  cloud.setDomain(QStringLiteral(".example.com"));
  cloud.setPath(QStringLiteral("/"));
  store->setCookie(cloud, QUrl(QString::fromStdString(other)));
  QNetworkCookie visited("visited", "1");
  visited.setPath(QStringLiteral("/"));
  store->setCookie(visited, QUrl(QString::fromStdString(other)));
  ASSERT_TRUE(wait_until([&] { return shell.all_cookies("main")->size() == 3; }));

  for_server = shell.cookies_for_url("main", origin + "/api/state");
  ASSERT_TRUE(for_server.has_value());
  EXPECT_EQ(names(*for_server), "mirl_session");
  EXPECT_EQ(names(*shell.cookies_for_url("main", other + "/")), "mirl_cloud,visited");
  EXPECT_EQ(names(*shell.cookies_for_url(
                "main", "http://www.example.com:" + std::to_string(server.port()))),
            "mirl_cloud");

  auto all = shell.all_cookies("main");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(names(*all), "mirl_session,mirl_cloud,visited");
  EXPECT_EQ(named(*all, "mirl_cloud")->domain, ".example.com");
  EXPECT_EQ(named(*all, "visited")->domain, "app.example.com");
  EXPECT_EQ(named(*all, "mirl_cloud")->value, "foreign-1");

  // A window of the default profile keeps its cookies apart from window main's.
  ASSERT_TRUE(shell.build_window(window_at("connect", origin + "/signin", false)));
  ASSERT_TRUE(title_becomes(shell.web_view("connect"), "Signed in"));
  const auto theirs = shell.cookies_for_url("connect", origin);
  ASSERT_TRUE(theirs.has_value());
  ASSERT_EQ(names(*theirs), "mirl_session");
  EXPECT_NE(theirs->front().value, session.value);
  EXPECT_EQ(names(*shell.all_cookies("main")), "mirl_session,mirl_cloud,visited");
}

TEST_F(CookiesTest, AnOverwrittenCookieKeepsItsPlace) {
  QtShell shell{"com.lumerhoft.mirl.test"};
  const std::string origin = server.origin();
  server.script(
      {{"path", "/first"},
       {"headers", {{"Content-Type", "text/html"}, {"Set-Cookie", {"a=1; Path=/", "b=2; Path=/"}}}},
       {"body", "<title>first</title>"}});
  server.script({{"path", "/again"},
                 {"headers", {{"Content-Type", "text/html"}, {"Set-Cookie", "a=3; Path=/"}}},
                 {"body", "<title>again</title>"}});
  ASSERT_TRUE(shell.build_window(window_at("main", origin + "/first", true)));
  ASSERT_TRUE(title_becomes(shell.web_view("main"), "first"));
  shell.web_view("main")->setUrl(QUrl(QString::fromStdString(origin + "/again")));
  ASSERT_TRUE(title_becomes(shell.web_view("main"), "again"));
  auto found = shell.cookies_for_url("main", origin);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(names(*found), "a,b");
  EXPECT_EQ(found->front().value, "3");
}

TEST_F(CookiesTest, Errors) {
  QtShell shell{"com.lumerhoft.mirl.test"};
  auto unknown = shell.cookies_for_url("nope", server.origin());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "no window nope");
  auto all = shell.all_cookies("nope");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), "no window nope");

  ASSERT_TRUE(shell.build_window(window_at("main", "about:blank", true)));
  auto bad = shell.cookies_for_url("main", "not an address");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "the address not an address is not valid");
}

}  // namespace
}  // namespace mirl::qt
