// Signed-in requests end to end: the real web view holds the cookies that the fixture's pages
// set, and the requests reach the fixture.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkCookie>
#include <QThread>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <future>

#include "app/app.hpp"
#include "fixture_server.hpp"
#include "link/server.hpp"
#include "qt_support.hpp"
#include "runtime/runtime.hpp"
#include "shell/qt/qt_shell.hpp"
#include "temp_dir.hpp"

namespace mirl::qt {
namespace {

using test_support::wait_until;

using namespace std::chrono_literals;
using Result = std::expected<nlohmann::json, std::string>;

// Connects a real shell, a runtime and an App to a fixture server, so requests made through App
// carry the web view's cookies.
class SignedInTest : public ::testing::Test {
 protected:
  testing::TempDir data;
  testing::FixtureServer fixture;
  std::unique_ptr<QtShell> shell;
  runtime::Runtime runtime{2, 2};
  App app;

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    shell = std::make_unique<QtShell>("com.lumerhoft.mirl.signedin");
    app.attach(*shell);
    app.attach(runtime);
    auto server = std::make_shared<Server>();
    // A 3 s request timeout, which the 6 s delayed reply in FailureTextsInTheirOrder exceeds.
    server->client = std::make_shared<const net::HttpClient>(std::chrono::milliseconds(3000));
    app.manage(std::move(server));
  }
  void TearDown() override {
    // Members are destroyed in reverse order (app, then runtime, then shell), so resetting here
    // destroys the shell ahead of app and runtime.
    shell.reset();
    ::unsetenv("XDG_DATA_HOME");
  }

  void open_main(const std::string& path) {
    WindowSpec spec;
    spec.label = "main";
    spec.url = fixture.origin() + path;
    spec.title = "Mirl";
    spec.inner_size = {400, 300};
    spec.persistent_profile = true;
    ASSERT_TRUE(shell->build_window(spec));
    // Waits for the Signed in title before any request is made.
    ASSERT_TRUE(wait_until([&] { return shell->web_view("main")->title() == "Signed in"; }));
  }

  // Window main on the fixture's start page, which sets no cookie.
  void open_main_unsigned() {
    WindowSpec spec;
    spec.label = "main";
    spec.url = fixture.origin() + "/";
    spec.inner_size = {400, 300};
    spec.persistent_profile = true;
    // Does not wait for the page to load; callers only need the window and its cookie store.
    ASSERT_TRUE(shell->build_window(spec));
  }

  void set_cookie(const char* name, const char* value, const char* path = "/") {
    QNetworkCookie made(name, value);
    made.setDomain(QStringLiteral("127.0.0.1"));
    made.setPath(QString::fromLatin1(path));
    auto* store = shell->web_view("main")->page()->profile()->cookieStore();
    // Set through the view's own cookie store; the wait below covers the time the store takes to
    // list it.
    store->setCookie(made, QUrl(QString::fromStdString(fixture.origin())));
    ASSERT_TRUE(wait_until([&] {
      auto all = shell->all_cookies("main");
      return all && std::ranges::any_of(*all, [&](const Cookie& c) { return c.name == name; });
    }));
  }

  // Runs the request as a task while this thread, the Qt main thread, keeps answering.
  Result get(std::string path) {
    // The promise is shared so that both the coroutine and this function keep it alive.
    auto done = std::make_shared<std::promise<Result>>();
    auto future = done->get_future();
    // The coroutine lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine frame after this function has spawned the task.
    auto task = [](App& app, std::string path,
                   std::shared_ptr<std::promise<Result>> done) -> boost::asio::awaitable<void> {
      auto request = api_get(app, std::move(path));
      done->set_value(co_await std::move(request));
    }(app, std::move(path), done);
    runtime.spawn(std::move(task));
    // Polls through wait_until so that this thread keeps handling events while the task runs.
    EXPECT_TRUE(wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }));
    return future.get();
  }

  // The most recent request the fixture recorded.
  nlohmann::json last_request() { return fixture.requests().back(); }
};

TEST_F(SignedInTest, FailureTextsInTheirOrder) {
  // No server set yet, so the request fails before any cookie is looked at.
  EXPECT_EQ(get("/api/state"),
            std::unexpected(std::string("Mirl isn't connected to a server yet")));

  app.state<Server>().current.set(fixture.origin());
  EXPECT_EQ(get("/api/state"), std::unexpected(sign_in_text()));  // no window main

  ASSERT_NO_FATAL_FAILURE(open_main_unsigned());
  EXPECT_EQ(get("/api/state"), std::unexpected(sign_in_text()));  // no session cookie
  ASSERT_TRUE(shell->destroy_window("main"));
  ASSERT_TRUE(wait_until([&] { return !shell->has_window("main"); }));

  ASSERT_NO_FATAL_FAILURE(open_main("/signin"));
  struct Case {
    nlohmann::json rule;
    Result expected;
  };
  // A 401 means sign in again; a 500 with a string error passes that text on; any other 500 gives
  // the generic text; a 200 that is not JSON gives null; a JSON 200 gives its body.
  const std::vector<Case> cases = {
      {{{"status", 401}, {"json", {{"error", "Session expired"}}}},
       std::unexpected(sign_in_text())},
      {{{"status", 500}, {"json", {{"error", "The meeting is over"}}}},
       std::unexpected(std::string("The meeting is over"))},
      {{{"status", 500}, {"json", {{"error", 42}}}},
       std::unexpected(std::string("Mirl couldn't do that"))},
      {{{"status", 500}, {"body", "<html>oops</html>"}},
       std::unexpected(std::string("Mirl couldn't do that"))},
      {{{"status", 200}, {"body", "not json"}}, nlohmann::json(nullptr)},
      {{{"status", 200}, {"json", {{"threads", nlohmann::json::array()}}}},
       nlohmann::json{{"threads", nlohmann::json::array()}}},
  };
  for (const Case& c : cases) {
    // Copied so that the path can be added to each rule.
    nlohmann::json rule = c.rule;
    rule["path"] = "/api/state";
    fixture.script(rule);
    EXPECT_EQ(get("/api/state"), c.expected) << rule.dump();
  }

  // The fixture closes the connection, which gives the cannot-reach text.
  fixture.script({{"path", "/api/state"}, {"close", true}});
  auto dropped = get("/api/state");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("Can't reach Mirl: ")) << dropped.error();

  // A 6000 ms delay is longer than the client's 3000 ms timeout.
  fixture.script({{"path", "/api/state"}, {"delay_ms", 6000}, {"json", {{"late", true}}}});
  auto late = get("/api/state");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("Can't reach Mirl: Timeout was reached")) << late.error();
}

TEST_F(SignedInTest, CookieHeaderOriginAndPath) {
  app.state<Server>().current.set(fixture.origin());
  ASSERT_NO_FATAL_FAILURE(open_main_unsigned());
  ASSERT_NO_FATAL_FAILURE(set_cookie("a", "1"));
  ASSERT_NO_FATAL_FAILURE(set_cookie("mirl_session", "x"));

  // The path and query reach the fixture unchanged, escapes included.
  ASSERT_TRUE(get("/api/state?since=5&x=%20y"));
  auto request = last_request();
  EXPECT_EQ(request["path"], "/api/state?since=5&x=%20y");
  // Both of the host's cookies are sent, in the order they were set.
  EXPECT_EQ(request["headers"]["cookie"], "a=1; mirl_session=x");
  EXPECT_EQ(request["headers"]["origin"], fixture.origin());
}

TEST_F(SignedInTest, DomainFallbackTakesOnlyTheHostsCookies) {
  app.state<Server>().current.set(fixture.origin());
  ASSERT_NO_FATAL_FAILURE(open_main_unsigned());
  // A session cookie the URL's own query doesn't give (its path is elsewhere), and a cookie of
  // another host that must never travel.
  ASSERT_NO_FATAL_FAILURE(set_cookie("mirl_cloud", "y", "/elsewhere"));
  QNetworkCookie other("b", "2");
  other.setDomain(QStringLiteral(".example.com"));
  other.setPath(QStringLiteral("/"));
  shell->web_view("main")->page()->profile()->cookieStore()->setCookie(
      other, QUrl(QStringLiteral("http://app.example.com/")));
  // Both cookies must be listed before the request, so the test shows the other host's cookie was
  // left out rather than not yet stored.
  ASSERT_TRUE(wait_until([&] { return shell->all_cookies("main")->size() == 2; }));

  ASSERT_TRUE(get("/api/state"));
  EXPECT_EQ(last_request()["headers"]["cookie"], "mirl_cloud=y");
}

// Counts the jobs handed to the main thread: the shell posts each to the application object.
class PostedCounter : public QObject {
 public:
  int count = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall) ++count;
    // Returns false so that every event is still delivered.
    return false;
  }
};

TEST_F(SignedInTest, AWorkerSeesCookiesComeAndGoWithoutTheMainThread) {
  app.state<Server>().current.set(fixture.origin());
  PostedCounter posted;
  QCoreApplication::instance()->installEventFilter(&posted);
  // Read on another thread while this one, the main thread, runs nothing; a read that waited
  // for the main thread would not be done in time, and its job would be delivered after.
  auto read_on_worker = [&]() -> std::optional<std::string> {
    // Reads on another thread while this one, the main thread, blocks in wait_for.
    auto reading = std::async(std::launch::async, [&] { return session_cookie_header(app); });
    const bool done_alone = reading.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(done_alone) << "the read waited for the main thread";
    // If the read did block on the main thread, handle events until it finishes so that get()
    // cannot hang.
    if (!done_alone) wait_until([&] { return reading.wait_for(0s) == std::future_status::ready; });
    const int before = posted.count;
    // Delivers anything the read posted, which would raise the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(posted.count, before) << "the read left a job for the main thread";
    return reading.get();
  };

  EXPECT_EQ(read_on_worker(), std::nullopt) << "no window main";
  ASSERT_NO_FATAL_FAILURE(open_main_unsigned());
  EXPECT_EQ(read_on_worker(), std::nullopt) << "signed out";

  ASSERT_NO_FATAL_FAILURE(set_cookie("theme", "dark"));
  ASSERT_NO_FATAL_FAILURE(set_cookie("mirl_session", "s-1"));
  EXPECT_EQ(read_on_worker(), "theme=dark; mirl_session=s-1");
  auto* store = shell->web_view("main")->page()->profile()->cookieStore();
  const QUrl origin(QString::fromStdString(fixture.origin()));
  QNetworkCookie session("mirl_session", "s-2");
  session.setDomain(QStringLiteral("127.0.0.1"));
  session.setPath(QStringLiteral("/"));
  // Replaces the value s-1 with s-2 under the same name, domain and path.
  store->setCookie(session, origin);
  ASSERT_TRUE(wait_until([&] {
    auto all = shell->all_cookies("main");
    return std::ranges::any_of(*all, [](const Cookie& c) { return c.value == "s-2"; });
  }));
  EXPECT_EQ(read_on_worker(), "theme=dark; mirl_session=s-2");

  store->deleteCookie(session, origin);
  // Only theme is left, and without a session cookie the read gives nothing.
  ASSERT_TRUE(wait_until([&] { return shell->all_cookies("main")->size() == 1; }));
  EXPECT_EQ(read_on_worker(), std::nullopt) << "signed out again";

  ASSERT_TRUE(shell->destroy_window("main"));
  EXPECT_EQ(read_on_worker(), std::nullopt) << "window main gone";
  // Removed before posted goes out of scope at the end of the test.
  QCoreApplication::instance()->removeEventFilter(&posted);
}

}  // namespace
}  // namespace mirl::qt
