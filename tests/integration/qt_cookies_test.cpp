// The Qt shell's cookie queries: the matching rules on their own, then real pages of the
// fixture server setting cookies in real web profiles; the engine's cookie database read back
// at a start, and the exit on a signal that writes it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture_server.hpp"
#include "qt_support.hpp"
#include "shell/qt/cookie_database.hpp"
#include "shell/qt/cookie_mirror.hpp"
#include "shell/qt/exit_signals.hpp"
#include "shell/qt/qt_shell.hpp"
#include "temp_dir.hpp"

namespace mirl::qt {
namespace {

using test_support::EnvScope;
using test_support::run_steps;
using test_support::wait_until;

using namespace std::chrono_literals;
using testing::FixtureServer;
using testing::TempDir;

// Builds a cookie with the value "v"; without an expiry it stays a session cookie.
QNetworkCookie cookie(const char* name, const char* domain, const char* path, bool secure = false,
                      std::optional<QDateTime> expires = std::nullopt) {
  QNetworkCookie made(name, "v");
  made.setDomain(QString::fromLatin1(domain));
  made.setPath(QString::fromLatin1(path));
  made.setSecure(secure);
  if (expires) made.setExpirationDate(*expires);
  return made;
}

// Comma-joined names in the given order, empty for none, so the expected strings check order as
// well as membership.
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
  // From the expectations: longer paths come first (api_secure's "/api/", then api's "/api", then
  // the "/" ones) and same-path cookies keep list order; hosts match case-insensitively and ports
  // are ignored; ".example.com" covers example.com and its subdomains but not notexample.com, as
  // ".ample.com" covers ample.com and not example.com; api_secure goes only to https and wss;
  // "/api" covers /api and /api/x but not /apix; the expired cookie never appears.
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
    // The same `now` that set the expiries is passed in, so "expired" (1 s before) and "later" (1
    // h after) fall on known sides of it.
    EXPECT_EQ(names(cookies_for_request(all, QUrl(QString::fromStdString(url)), now)), expected);
  }
}

// The first cookie of that name, or none; callers dereference it at once in checks that expect
// one.
std::optional<Cookie> named(const std::vector<Cookie>& cookies, const std::string& name) {
  for (const auto& one : cookies) {
    if (one.name == name) return one;
  }
  return std::nullopt;
}

// The same joining for the shell's Cookie type.
std::string names(const std::vector<Cookie>& found) {
  std::string joined;
  for (const auto& one : found) joined += (joined.empty() ? "" : ",") + one.name;
  return joined;
}

// A 400×300 window titled "Mirl"; `persistent` picks the persistent web profile, false the default
// one.
WindowSpec window_at(std::string label, std::string url, bool persistent) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = "Mirl";
  spec.inner_size = {400, 300};
  spec.persistent_profile = persistent;
  return spec;
}

// How long a page may take is left to wait_until's own limit.
bool title_becomes(QWebEngineView* view, const QString& title) {
  return wait_until([&] { return view->title() == title; });
}

class CookiesTest : public ::testing::Test {
 protected:
  FixtureServer server;
  TempDir data;
  EnvScope env;
  // XDG_DATA_HOME points into a fresh folder per test, so the persistent profile writes its data,
  // the cookie database among it, there.
  void SetUp() override { env.set("XDG_DATA_HOME", data.path().string()); }
};

TEST_F(CookiesTest, SignedInWindowCarriesTheSessionOnlyToItsOwnHost) {
  QtShell shell{"com.lumerhoft.mirl.test"};
  const std::string origin = server.origin();
  // The fixture server's /signin page sets mirl_session and carries the title "Signed in".
  ASSERT_TRUE(shell.build_window(window_at("main", origin + "/signin", true)));
  ASSERT_TRUE(title_becomes(shell.web_view("main"), "Signed in"));

  auto for_server = shell.cookies_for_url("main", origin);
  ASSERT_TRUE(for_server.has_value()) << for_server.error();
  ASSERT_EQ(names(*for_server), "mirl_session");
  const Cookie session = for_server->front();
  EXPECT_TRUE(session.value.starts_with("session-"));
  EXPECT_TRUE(session.http_only);
  EXPECT_FALSE(session.secure);
  // A host-only cookie set by the server: no leading dot, the host as written.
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
  // Without a domain this one becomes host-only for app.example.com, as checked below.
  store->setCookie(visited, QUrl(QString::fromStdString(other)));
  // The store works asynchronously, so the test waits until the shell lists all three.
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
  // all_cookies lists them in the order they were set.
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
  // /first sets a and b; /again sets a again with another value.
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
  // a keeps its first place, now with the value 3.
  ASSERT_EQ(names(*found), "a,b");
  EXPECT_EQ(found->front().value, "3");
}

TEST_F(CookiesTest, Errors) {
  QtShell shell{"com.lumerhoft.mirl.test"};
  // Both queries name the unknown window in their error.
  auto unknown = shell.cookies_for_url("nope", server.origin());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "no window nope");
  auto all = shell.all_cookies("nope");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), "no window nope");

  ASSERT_TRUE(shell.build_window(window_at("main", "about:blank", true)));
  // An address that doesn't parse is an error, not an empty list.
  auto bad = shell.cookies_for_url("main", "not an address");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "the address not an address is not valid");
}

// The engine's cookie database, laid out as the engine keeps it.
class CookieDatabase {
 public:
  explicit CookieDatabase(const std::filesystem::path& file) {
    // EXPECT, as gtest's fatal assertions can't be used in a constructor.
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    run("CREATE TABLE cookies(creation_utc INTEGER NOT NULL,host_key TEXT NOT NULL,"
        "top_frame_site_key TEXT NOT NULL,name TEXT NOT NULL,value TEXT NOT NULL,"
        "encrypted_value BLOB NOT NULL,path TEXT NOT NULL,expires_utc INTEGER NOT NULL,"
        "is_secure INTEGER NOT NULL,is_httponly INTEGER NOT NULL,last_access_utc INTEGER NOT NULL,"
        "has_expires INTEGER NOT NULL,is_persistent INTEGER NOT NULL,priority INTEGER NOT NULL,"
        "samesite INTEGER NOT NULL,source_scheme INTEGER NOT NULL,source_port INTEGER NOT NULL,"
        "is_same_party INTEGER NOT NULL)");
  }
  ~CookieDatabase() { sqlite3_close(db_); }

  // `created` fills both creation_utc and last_access_utc and is the order the reader sorts by;
  // `partition` goes to top_frame_site_key and `encrypted` to encrypted_value.
  struct Row {
    std::int64_t created;
    const char* host;
    const char* name;
    const char* value;
    const char* path = "/";
    std::optional<QDateTime> expires;  // none: a session cookie
    bool secure = false;
    bool http_only = false;
    int same_site = -1;
    const char* encrypted = "";
    const char* partition = "";
  };

  // Fourteen placeholders, bound in the table's column order; priority, source_scheme, source_port
  // and is_same_party get the same fixed values in every row.
  void add(const Row& row) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_,
                                 "INSERT INTO cookies VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                 "?, 1, ?, 1, 80, 0)",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    // Microseconds since 1601-01-01 UTC.
    auto engine_time = [](const QDateTime& at) {
      // Milliseconds since the Unix epoch, moved by the gap to the engine's epoch in milliseconds,
      // then times 1000 for microseconds.
      return (at.toMSecsSinceEpoch() + 11644473600000) * 1000;
    };
    // A session cookie gets expires_utc 0, and 0 in has_expires and is_persistent.
    const std::int64_t expires = row.expires ? engine_time(*row.expires) : 0;
    sqlite3_bind_int64(statement, 1, row.created);
    // SQLITE_STATIC means SQLite doesn't copy the strings; the Row's literals outlive the step.
    sqlite3_bind_text(statement, 2, row.host, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 3, row.partition, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 4, row.name, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 5, row.value, -1, SQLITE_STATIC);
    // The blob's length comes from strlen, so an encrypted value ends at its first zero byte; the
    // default empty string gives an empty blob.
    sqlite3_bind_blob(statement, 6, row.encrypted, static_cast<int>(std::strlen(row.encrypted)),
                      SQLITE_STATIC);
    sqlite3_bind_text(statement, 7, row.path, -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 8, expires);
    sqlite3_bind_int(statement, 9, row.secure);
    sqlite3_bind_int(statement, 10, row.http_only);
    sqlite3_bind_int64(statement, 11, row.created);
    sqlite3_bind_int(statement, 12, row.expires.has_value());
    sqlite3_bind_int(statement, 13, row.expires.has_value());
    sqlite3_bind_int(statement, 14, row.same_site);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
  }

 private:
  void run(const char* sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3* db_ = nullptr;
};

TEST(CookieDatabaseReader, KeepsLiveReadableCookiesInCreationOrder) {
  TempDir dir;
  const auto file = dir.path() / "Cookies";
  const auto now = QDateTime::currentDateTimeUtc();
  // Rounded to milliseconds in UTC, the precision engine_time keeps, so the date read back can
  // compare equal.
  const auto expires = QDateTime::fromMSecsSinceEpoch(now.addDays(30).toMSecsSinceEpoch(), Qt::UTC);
  {
    // The block closes the database before it is read.
    CookieDatabase db(file);
    // Stored out of creation order on purpose.
    db.add({.created = 300,
            .host = "127.0.0.1",
            .name = "mirl_session",
            .value = "session-1",
            .http_only = true});
    db.add({.created = 100,
            .host = ".example.com",
            .name = "mirl_cloud",
            .value = "cloud-2",
            .path = "/app",
            .expires = expires,
            .secure = true,
            .same_site = 1});
    // Expired a second ago, so it is dropped.
    db.add({.created = 200,
            .host = "127.0.0.1",
            .name = "old",
            .value = "1",
            .expires = now.addSecs(-1)});
    // An empty value with encrypted bytes can't be read, so it is dropped.
    db.add({.created = 400,
            .host = "127.0.0.1",
            .name = "locked",
            .value = "",
            .encrypted = "v10\x01\x02"});
    // Stored with a partition key, so it is dropped.
    db.add({.created = 500,
            .host = "127.0.0.1",
            .name = "framed",
            .value = "1",
            .partition = "https://other.example"});
    // An empty value with nothing encrypted is kept.
    db.add({.created = 600, .host = "127.0.0.1", .name = "empty", .value = ""});
  }

  auto read = read_cookie_database(file, now);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Creation order 100, 300, 600, whatever the storage order; the expired, encrypted and
  // partitioned rows are gone.
  ASSERT_EQ(names(*read), "mirl_cloud,mirl_session,empty");
  const QNetworkCookie& cloud = (*read)[0];
  EXPECT_EQ(cloud.value(), "cloud-2");
  EXPECT_EQ(cloud.domain(), ".example.com");
  EXPECT_EQ(cloud.path(), "/app");
  EXPECT_TRUE(cloud.isSecure());
  EXPECT_FALSE(cloud.isHttpOnly());
  EXPECT_FALSE(cloud.isSessionCookie());
  EXPECT_EQ(cloud.expirationDate(), expires);
  // Stored same_site 1 reads as Lax and -1 as Default.
  EXPECT_EQ(cloud.sameSitePolicy(), QNetworkCookie::SameSite::Lax);
  const QNetworkCookie& session = (*read)[1];
  EXPECT_EQ(session.value(), "session-1");
  EXPECT_EQ(session.domain(), "127.0.0.1");
  EXPECT_EQ(session.path(), "/");
  EXPECT_TRUE(session.isHttpOnly());
  EXPECT_TRUE(session.isSessionCookie());
  EXPECT_EQ(session.sameSitePolicy(), QNetworkCookie::SameSite::Default);
  EXPECT_TRUE((*read)[2].value().isEmpty());

  // As the shell matches them for a request to the server.
  EXPECT_EQ(names(cookies_for_request(*read, QUrl("http://127.0.0.1:8080/"), now)),
            "mirl_session,empty");
  // Secure, under /app and for the whole of example.com, it goes only to this https request.
  EXPECT_EQ(names(cookies_for_request(*read, QUrl("https://app.example.com/app/x"), now)),
            "mirl_cloud");
}

TEST(CookieDatabaseReader, NoFileIsNoCookiesAndAnotherFileIsAFailure) {
  TempDir dir;
  // A missing file is success with no cookies.
  auto none = read_cookie_database(dir.path() / "Cookies", QDateTime::currentDateTimeUtc());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());

  const auto file = dir.path() / "Cookies";
  // A file that exists but isn't an SQLite database is an error whose text names the file.
  std::ofstream(file) << "not a database, but long enough to have a header of sixteen bytes\n";
  auto bad = read_cookie_database(file, QDateTime::currentDateTimeUtc());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().starts_with("the web view's cookies in " + file.string() + " can't be read: "))
      << bad.error();
}

// "exit", or "exit requested" followed by the code, or "-" when there is none.
std::string describe(const RunEvent& event) {
  if (event.kind == RunEvent::Kind::exit) return "exit";
  return "exit requested " + (event.code ? std::to_string(*event.code) : std::string("-"));
}

// The engine writes its cookies to disk now and then and when its profile closes: a run that
// ends on SIGTERM goes out through the exit, so the next run finds the session there.
TEST_F(CookiesTest, TheSessionOfARunEndedBySigtermIsThereAtTheNextStart) {
  const std::string origin = server.origin();
  const QUrl origin_url(QString::fromStdString(origin));
  // The session value before the run ends, compared after the restart.
  std::string kept_session;
  {
    QtShell shell{"com.lumerhoft.mirl.test"};
    std::vector<std::string> events;
    // Logs every event; returns true only for an exit request without a code, and the request
    // SIGTERM brings carries 0, as the expected events show.
    shell.set_handlers(ShellHandlers{.run_event = [&](const RunEvent& event) {
      events.push_back(describe(event));
      return event.kind == RunEvent::Kind::exit_requested && !event.code;
    }});
    // Each step returns false while what it waits for hasn't happened yet, and true once its work
    // is done.
    const int code = run_steps(
        shell, {[&] {
                  EXPECT_TRUE(shell.build_window(window_at("main", "about:blank", true)));
                  QNetworkCookie theme("theme", "dark");
                  theme.setPath(QStringLiteral("/"));
                  shell.web_view("main")->page()->profile()->cookieStore()->setCookie(theme,
                                                                                      origin_url);
                  return true;
                },
                [&] {
                  // Waits for the theme cookie to reach the store before signing in, which fixes
                  // the order theme, mirl_session.
                  if (shell.all_cookies("main")->empty()) return false;
                  shell.web_view("main")->setUrl(QUrl(QString::fromStdString(origin + "/signin")));
                  return true;
                },
                [&] {
                  if (shell.web_view("main")->title() != "Signed in") return false;
                  auto found = shell.cookies_for_url("main", origin);
                  if (auto session = named(*found, "mirl_session")) kept_session = session->value;
                  ::kill(::getpid(), SIGTERM);
                  return true;
                }});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"exit requested 0", "exit"}));
    ASSERT_TRUE(kept_session.starts_with("session-")) << kept_session;
  }

  // The engine finishes writing on a thread of its own after its profile has gone; the next
  // start is a new process, which would wait on the database's lock instead.
  const auto database = data.path() / "com.lumerhoft.mirl.test" / "webview" / "Cookies";
  ASSERT_TRUE(wait_until([&] {
    auto kept = read_cookie_database(database, QDateTime::currentDateTimeUtc());
    return kept && names(*kept) == "theme,mirl_session";
  })) << "the cookies were not written when the run ended";

  QtShell shell{"com.lumerhoft.mirl.test"};
  ASSERT_TRUE(shell.build_window(window_at("main", "about:blank", true)));
  // At once, before any page has loaded anything.
  auto found = shell.cookies_for_url("main", origin);
  ASSERT_TRUE(found.has_value()) << found.error();
  // Both come from disk, in creation order.
  ASSERT_EQ(names(*found), "theme,mirl_session");
  const Cookie session = (*found)[1];
  EXPECT_EQ(session.value, kept_session);
  EXPECT_EQ(session.domain, "127.0.0.1");
  EXPECT_TRUE(session.http_only);
  EXPECT_EQ((*found)[0].value, "dark");

  // A reply that sets the session again replaces the one read from disk, in its place.
  shell.web_view("main")->setUrl(QUrl(QString::fromStdString(origin + "/signin")));
  ASSERT_TRUE(title_becomes(shell.web_view("main"), "Signed in"));
  // Waits until the session read from disk has been replaced by the new one.
  ASSERT_TRUE(wait_until([&] {
    auto now = shell.all_cookies("main");
    auto current = named(*now, "mirl_session");
    return current && current->value != kept_session;
  }));
  // The new session keeps the old one's place after theme.
  EXPECT_EQ(names(*shell.all_cookies("main")), "theme,mirl_session");

  // The engine removes one that only the database reported.
  QNetworkCookie theme("theme");
  theme.setDomain(QStringLiteral("127.0.0.1"));
  theme.setPath(QStringLiteral("/"));
  shell.web_view("main")->page()->profile()->cookieStore()->deleteCookie(theme, origin_url);
  // The shell drops the cookie once the engine removes it, though it came from the database.
  ASSERT_TRUE(wait_until([&] { return names(*shell.all_cookies("main")) == "mirl_session"; }))
      << names(*shell.all_cookies("main"));
}

TEST(ExitSignals, TheFirstSignalCallsBackOnTheMainThreadAndIgnoredOnesStayIgnored) {
  // SIGHUP is ignored first, its earlier action saved, to check that the install leaves an ignored
  // signal ignored.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction hup_before {};
  ::sigaction(SIGHUP, &ignore, &hup_before);
  // SIGTERM's action before the install, compared with the one after ExitSignals is gone.
  struct sigaction term_before {};
  ::sigaction(SIGTERM, nullptr, &term_before);
  // Heard, whatever this test program was started with: a background job of a script inherits
  // SIGINT ignored, and an inherited ignore is kept.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  struct sigaction int_before {};
  ::sigaction(SIGINT, &default_action, &int_before);
  {
    int calls = 0;
    bool on_main = false;
    // The callback counts its calls and notes whether it ran on the application's main thread.
    auto installed = ExitSignals::install([&] {
      ++calls;
      on_main = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // A second install fails while the first is alive.
    EXPECT_FALSE(ExitSignals::install([] {}).has_value());
    struct sigaction hup {};
    ::sigaction(SIGHUP, nullptr, &hup);
    EXPECT_EQ(hup.sa_handler, SIG_IGN);

    // From another thread, as a signal may arrive on any.
    std::thread([] { ::kill(::getpid(), SIGINT); }).join();
    // wait_until lets the main thread deliver the callback; exactly one call is expected.
    ASSERT_TRUE(wait_until([&] { return calls == 1; }));
    EXPECT_TRUE(on_main);
  }
  struct sigaction term_after {};
  ::sigaction(SIGTERM, nullptr, &term_after);
  // With the ExitSignals out of scope, SIGTERM's action is back to what it was.
  EXPECT_EQ(term_after.sa_handler, term_before.sa_handler);
  ::sigaction(SIGHUP, &hup_before, nullptr);
  ::sigaction(SIGINT, &int_before, nullptr);
}

TEST(ExitSignalsDeathTest, ASecondSignalEndsTheProcessAtOnce) {
  // The threadsafe style runs the death test in a freshly started copy of the test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first SIGTERM goes to the callback and the second must kill the process by SIGTERM; the 2
  // s sleep gives it time, and reaching _Exit(0), as also happens when the install fails, fails
  // the expectation.
  EXPECT_EXIT(
      {
        auto installed = ExitSignals::install([] {});
        if (installed) {
          ::kill(::getpid(), SIGTERM);
          ::kill(::getpid(), SIGTERM);
          QThread::msleep(2000);
        }
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace mirl::qt
