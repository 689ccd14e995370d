// Navigation filters, pop-ups, page loads and window settings of the Qt shell on real windows
// and web views (under Xvfb), against pages of the fixture server.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QObject>
#include <QPointer>
#include <QTextBrowser>
#include <QThread>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixture_server.hpp"
#include "qt_support.hpp"
#include "shell/qt/qt_shell.hpp"
#include "temp_dir.hpp"

namespace mirl::qt {
namespace {

using test_support::wait_until;

using namespace std::chrono_literals;
using testing::FixtureServer;

// Lets the event loop run for a while, for checks that something did not happen.
void settle(std::chrono::milliseconds time = 500ms) {
  // The predicate never becomes true, so this only runs the event loop for the whole time; the
  // result of wait_until is ignored.
  wait_until([] { return false; }, time);
}

// Stands in for the desktop's handler of some schemes: Qt hands it what it would open outside.
// Qt calls a handler's slot by name; a text browser's setSource is one that takes an address.
class DesktopProbe {
 public:
  // Registers the text browser as the desktop handler for each scheme. Qt calls its setSource slot
  // with the address, which emits sourceChanged, and that address lands in opened.
  explicit DesktopProbe(std::vector<QString> schemes) : schemes_(std::move(schemes)) {
    QObject::connect(&browser_, &QTextBrowser::sourceChanged,
                     [this](const QUrl& url) { opened.push_back(url.toString()); });
    for (const auto& scheme : schemes_) {
      QDesktopServices::setUrlHandler(scheme, &browser_, "setSource");
    }
  }
  // Handlers are removed before browser_ is destroyed, so Qt never hands a later address to a dead
  // object.
  ~DesktopProbe() {
    for (const auto& scheme : schemes_) QDesktopServices::unsetUrlHandler(scheme);
  }
  // Not copyable: Qt holds the address of browser_ and the connection captures this, so a copy
  // would not be the object Qt calls.
  DesktopProbe(const DesktopProbe&) = delete;
  DesktopProbe& operator=(const DesktopProbe&) = delete;

  // Public so tests can read and clear it between checks.
  std::vector<QString> opened;

 private:
  std::vector<QString> schemes_;
  QTextBrowser browser_;
};

// Each test gets its own fixture server and shell. The pages it scripts are answered by that
// server, and gets_of reads its request log.
class PopupsTest : public ::testing::Test {
 protected:
  // Destroys any window a test may have left under one of these labels, then runs the loop briefly
  // so the destruction is processed before the next test.
  void TearDown() override {
    for (const auto& label : {"main", "recording", "sign-in", "plain", "flags", "default"}) {
      if (shell.has_window(label)) (void)shell.destroy_window(label);
    }
    settle(100ms);
  }

  // A page of the fixture with this body.
  std::string page(const std::string& path, const std::string& title, const std::string& body) {
    // Scripts the server to answer this path with a minimal HTML page whose title is given, and
    // returns the page's full URL for use in a spec or script.
    server.script({{"path", path},
                   {"headers", {{"Content-Type", "text/html; charset=utf-8"}}},
                   {"body", "<!doctype html><html><head><title>" + title + "</title></head><body>" +
                                body + "</body></html>"}});
    return server.origin() + path;
  }

  // Counts GETs of the path in the server's log; tests use it to prove that a page was or was not
  // fetched, not just shown.
  int gets_of(const std::string& path) {
    int count = 0;
    for (const auto& request : server.requests()) {
      if (request["method"] == "GET" && request["path"] == path) ++count;
    }
    return count;
  }

  QWebEngineView* view(const std::string& label) { return shell.web_view(label); }

  bool title_becomes(const std::string& label, const QString& title) {
    // The view is fetched and null-checked on each poll, since the window may not exist yet when
    // polling starts.
    return wait_until([&] { return view(label) && view(label)->title() == title; });
  }

  // Window "plain" on a fixture page, with no handler of its own.
  void open_plain_window() {
    // A window with neither a navigation filter nor a pop-up handler. Its ASSERTs return only from
    // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
    WindowSpec plain{.label = "plain",
                     .url = page("/plain", "plain", "<p>plain</p>"),
                     .title = "Plain",
                     .inner_size = {640, 480}};
    ASSERT_TRUE(shell.build_window(plain).has_value());
    ASSERT_TRUE(title_becomes("plain", "plain"));
  }

  void eval(const std::string& label, const std::string& script) {
    ASSERT_TRUE(shell.eval_script(label, script).has_value());
  }

  FixtureServer server;
  QtShell shell{"com.lumerhoft.mirl.test"};
};

TEST_F(PopupsTest, TheFilterDecidesTopFrameNavigationsAndLeavesFramesAlone) {
  // Every URL the filter is asked about, in order; the filter refuses any URL containing
  // "refused".
  std::vector<std::string> asked;
  WindowSpec spec{.label = "main",
                  .url = page("/start", "start", "<p>start</p>"),
                  .title = "Mirl",
                  .inner_size = {640, 480},
                  .navigation_filter = [&](std::string_view url) {
                    asked.emplace_back(url);
                    return url.find("refused") == std::string_view::npos;
                  }};
  const std::string framed =
      page("/framed", "framed", "<iframe src='/refused-frame'></iframe><p>framed</p>");
  page("/refused-frame", "frame", "<p>in a frame</p>");
  page("/refused", "refused", "<p>should not load</p>");
  ASSERT_TRUE(shell.build_window(spec).has_value());
  ASSERT_TRUE(title_becomes("main", "start"));
  ASSERT_EQ(asked, std::vector<std::string>{spec.url});  // the first load asks too

  // The marker survives only if the refused navigation never unloads the page; the 'kept yes'
  // title below checks that.
  eval("main", "window.__kept = 'yes'; location.href = '/refused'");
  // The filter sees the absolute URL, resolved against the fixture's origin.
  ASSERT_TRUE(wait_until([&] { return asked.size() == 2; }));
  EXPECT_EQ(asked[1], server.origin() + "/refused");
  settle();
  EXPECT_EQ(view("main")->url().toString().toStdString(), spec.url);
  // A refusal is decided before any request goes out, so the server never sees the path.
  EXPECT_EQ(gets_of("/refused"), 0);
  eval("main", "document.title = 'kept ' + window.__kept");
  EXPECT_TRUE(title_becomes("main", "kept yes"));

  // An accepted page loads; its frame loads without asking, even at an address the filter
  // refuses.
  eval("main", "location.href = '/framed'");
  ASSERT_TRUE(title_becomes("main", "framed"));
  // The iframe's path contains "refused", yet it is fetched, and the asked list below has no entry
  // for it.
  ASSERT_TRUE(wait_until([&] { return gets_of("/refused-frame") == 1; }));
  EXPECT_EQ(asked, (std::vector<std::string>{spec.url, server.origin() + "/refused", framed}));
}

TEST_F(PopupsTest, AnUnknownSchemeReachesTheFilterOnceAndNeverTheDesktop) {
  // Both schemes are routed to the probe, so any address Qt passed to the desktop would show up in
  // opened.
  DesktopProbe desktop({"mirl-desktop", "mailto"});
  // The probe does see what Qt hands the desktop.
  QDesktopServices::openUrl(QUrl("mirl-desktop://probe"));
  ASSERT_EQ(desktop.opened, std::vector<QString>{"mirl-desktop://probe"});
  desktop.opened.clear();

  struct Case {
    std::string name;
    bool answer;  // of the filter, to anything but the fixture's pages
  };
  // The filter's answer for anything that is not http differs between cases, but in both the
  // address reaches the filter once, never the desktop, and the page stays where it is.
  for (const auto& [name, answer] : {Case{"refusing", false}, Case{"accepting", true}}) {
    SCOPED_TRACE(name);
    std::vector<std::string> asked;
    WindowSpec spec{.label = "main",
                    .url = page("/start", "start", "<p>start</p>"),
                    .title = "Mirl",
                    .inner_size = {640, 480},
                    .navigation_filter = [&, answer](std::string_view url) {
                      asked.emplace_back(url);
                      // http addresses always pass, so the fixture's start page loads in both
                      // cases.
                      return url.starts_with("http:") || answer;
                    }};
    ASSERT_TRUE(shell.build_window(spec).has_value());
    ASSERT_TRUE(title_becomes("main", "start"));
    // The start page's own check is dropped, so only the two scheme addresses are counted.
    asked.clear();
    // Counted to show that neither address opens a new window.
    const auto windows = QApplication::topLevelWidgets().size();

    eval("main", "window.__kept = 'yes'; location.href = 'mirl-desktop://onboarded?x=1'");
    ASSERT_TRUE(wait_until([&] { return !asked.empty(); }));
    eval("main", "location.href = 'mailto:someone@example.org'");
    ASSERT_TRUE(wait_until([&] { return asked.size() >= 2; }));
    // After this extra wait, the exact comparison also catches a repeated ask.
    settle();
    EXPECT_EQ(asked, (std::vector<std::string>{"mirl-desktop://onboarded?x=1",
                                               "mailto:someone@example.org"}));
    EXPECT_TRUE(desktop.opened.empty());
    EXPECT_EQ(view("main")->url().toString().toStdString(), spec.url);
    eval("main", "document.title = 'kept ' + window.__kept");
    EXPECT_TRUE(title_becomes("main", "kept yes"));
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windows);
    // Removed so the next case can build a fresh "main" with its own filter.
    ASSERT_TRUE(shell.destroy_window("main").has_value());
  }

  // A window without a filter: the engine drops such an address without asking anyone.
  ASSERT_NO_FATAL_FAILURE(open_plain_window());
  eval("plain", "location.href = 'mirl-desktop://onboarded'");
  settle();
  EXPECT_TRUE(desktop.opened.empty());
  // The page stays on its own address.
  EXPECT_EQ(view("plain")->url().toString().toStdString(), server.origin() + "/plain");
}

// Window main's side of pop-ups: every request reaches the handler; the windows it builds with
// main as their opener become the page's pop-ups.
class PopupHandlerTest : public PopupsTest {
 protected:
  // Builds "main" with a pop-up handler that logs each request. When answer is empty the handler
  // refuses; otherwise it builds a window with that label, sized and placed as the request asks
  // and with opener_of_popup as opener, and returns the label, or refuses if the build fails.
  void build_main() {
    WindowSpec spec{.label = "main",
                    .url = page("/start", "start", "<p>start</p>"),
                    .title = "Mirl",
                    .inner_size = {640, 480},
                    .on_popup = [this](const PopupRequest& request) -> std::optional<std::string> {
                      requests.push_back(request);
                      if (!answer) return std::nullopt;
                      WindowSpec popup{.label = *answer,
                                       .url = server.origin() + "/not-loaded",
                                       .title = "Recording",
                                       .inner_size = request.size.value_or(Size{}),
                                       .position = request.position,
                                       .opener = opener_of_popup};
                      if (!shell.build_window(popup)) return std::nullopt;
                      return answer;
                    }};
    ASSERT_TRUE(shell.build_window(spec).has_value());
    ASSERT_TRUE(title_becomes("main", "start"));
  }

  std::vector<PopupRequest> requests;
  // Empty by default, so every request is refused until a test sets a label.
  std::optional<std::string> answer;  // the label of the window to build, or refuse
  // Changed only to build the pop-up for a window other than the one that asked.
  std::string opener_of_popup = "main";
};

TEST_F(PopupHandlerTest, TheBuiltWindowIsThePagesPopup) {
  build_main();
  answer = "recording";
  // The title reports whether window.open gave the script a handle.
  eval("main",
       "window.__w = window.open('about:blank'); document.title = 'handle ' + (window.__w !== "
       "null)");
  ASSERT_TRUE(title_becomes("main", "handle true"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "about:blank");
  ASSERT_TRUE(shell.has_window("recording"));
  // The pop-up uses the opener's profile, so both pages share its storage.
  EXPECT_EQ(view("recording")->page()->profile(), view("main")->page()->profile());

  // The handle reaches the document in the built window.
  eval("main", "window.__w.document.title = 'written by the opener'");
  EXPECT_TRUE(title_becomes("recording", "written by the opener"));
  EXPECT_EQ(view("recording")->url().toString(), "about:blank");
  EXPECT_EQ(gets_of("/not-loaded"), 0);  // a pop-up never loads its spec's address itself
}

TEST_F(PopupHandlerTest, ThePopupSharesTheOpenersKeptProfile) {
  // XDG_DATA_HOME points into a temporary directory while the kept profile is built. Results are
  // stored first and checked only after the variable is restored, so a failed ASSERT cannot leave
  // it changed for later tests.
  testing::TempDir root;
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
  WindowSpec spec{.label = "main",
                  .url = page("/start", "start", "<p>start</p>"),
                  .title = "Mirl",
                  .inner_size = {640, 480},
                  .persistent_profile = true};
  const bool built = shell.build_window(spec).has_value();
  // No address is given: a window with an opener needs none to be built.
  WindowSpec popup{.label = "sign-in", .title = "Sign in", .opener = "main"};
  const bool popup_built = shell.build_window(popup).has_value();
  // An opener label with no window fails with a message naming it and builds nothing.
  auto missing = shell.build_window(WindowSpec{.label = "recording", .opener = "nope"});
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(built);
  ASSERT_TRUE(popup_built);
  EXPECT_EQ(view("sign-in")->page()->profile(), view("main")->page()->profile());
  // A kept profile is its own, not Qt's default one.
  EXPECT_NE(view("main")->page()->profile(), QWebEngineProfile::defaultProfile());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no window nope");
  EXPECT_FALSE(shell.has_window("recording"));
}

TEST_F(PopupHandlerTest, RequestsCarryTheAskedSizeAndPosition) {
  build_main();
  struct Case {
    std::string features;
    std::optional<Size> size;
    std::optional<Point> position;
  };
  // An empty feature string carries no size or position; width and height alone give a size but no
  // position.
  const std::vector<Case> cases{
      {"", std::nullopt, std::nullopt},
      {"width=500,height=600", Size{500, 600}, std::nullopt},
      {"width=420,height=380,left=30,top=40", Size{420, 380}, Point{30, 40}},
  };
  const std::string target = page("/popup", "popup", "<p>pop-up</p>");
  // answer is still empty here, so each request is logged and refused.
  for (const auto& [features, size, position] : cases) {
    SCOPED_TRACE(features);
    requests.clear();
    eval("main", "window.open('" + target + "', '_blank', '" + features + "')");
    ASSERT_TRUE(wait_until([&] { return !requests.empty(); }));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, target);
    EXPECT_EQ(requests[0].size, size);
    EXPECT_EQ(requests[0].position, position);
  }

  // The built window takes the request's size and place.
  answer = "sign-in";
  requests.clear();
  eval("main", "window.open('" + target + "', 'x', 'width=420,height=380,left=30,top=40')");
  ASSERT_TRUE(title_becomes("sign-in", "popup"));
  QWidget* widget = shell.window_widget("sign-in");
  EXPECT_EQ(widget->size(), QSize(420, 380));
  EXPECT_EQ(widget->pos(), QPoint(30, 40));
  EXPECT_EQ(view("sign-in")->url().toString().toStdString(), target);
}

TEST_F(PopupHandlerTest, ARefusedPopupOpensNothing) {
  build_main();
  const auto before = QApplication::topLevelWidgets();
  const std::string target = page("/never", "never", "<p>never</p>");
  // The script polls every 50 ms and sets the title to 'refused' once the handle is null or
  // closed.
  eval("main", "window.__w = window.open('" + target +
                   "', 'x', 'width=500,height=600');"
                   "window.__first = setInterval(() => { if (!window.__w || window.__w.closed) "
                   "document.title = 'refused' }, 50)");
  ASSERT_TRUE(wait_until([&] { return requests.size() == 1; }));
  EXPECT_TRUE(title_becomes("main", "refused"));
  settle();
  // The same list of top-level widgets: the refusal built no hidden window either.
  EXPECT_EQ(QApplication::topLevelWidgets(), before);
  EXPECT_EQ(gets_of("/never"), 0);

  // A window the handler built for another opener is not handed to this page.
  answer = "recording";
  opener_of_popup = "plain";
  WindowSpec plain{
      .label = "plain", .url = "about:blank", .title = "Plain", .inner_size = {320, 240}};
  ASSERT_TRUE(shell.build_window(plain).has_value());
  // The first check stops first: it would go on writing its own word over the second's.
  eval("main",
       "clearInterval(window.__first); document.title = 'again'; "
       "window.__v = window.open('about:blank');");
  ASSERT_TRUE(wait_until([&] { return requests.size() == 2; }));
  ASSERT_TRUE(shell.has_window("recording"));
  eval("main",
       "setInterval(() => { if (!window.__v || window.__v.closed) document.title = 'refused "
       "again' }, 50)");
  EXPECT_TRUE(title_becomes("main", "refused again"));
  // The built window has no opener link back to main's page.
  eval("recording", "document.title = String(window.opener === null)");
  EXPECT_TRUE(title_becomes("recording", "true"));
}

TEST_F(PopupsTest, WindowsWithoutAHandlerGiveScriptsNoPopup) {
  ASSERT_NO_FATAL_FAILURE(open_plain_window());
  const auto before = QApplication::topLevelWidgets();
  // With no handler, window.open returns null and no window is built.
  eval("plain", "document.title = 'handle ' + window.open('about:blank')");
  EXPECT_TRUE(title_becomes("plain", "handle null"));
  settle();
  EXPECT_EQ(QApplication::topLevelWidgets(), before);
}

TEST_F(PopupsTest, PageLoadsOfTheTopFrameReachTheHandler) {
  std::vector<std::pair<std::string, bool>> loads;
  const std::string start = page("/start", "start", "<p>start</p>");
  const std::string framed = page("/framed", "framed", "<iframe src='/frame'></iframe>");
  page("/frame", "frame", "<p>frame</p>");
  WindowSpec spec{.label = "sign-in",
                  .url = start,
                  .title = "Sign in",
                  .inner_size = {640, 480},
                  .on_page_load = [&](std::string_view url, bool finished) {
                    loads.emplace_back(url, finished);
                  }};
  ASSERT_TRUE(shell.build_window(spec).has_value());
  // The first load reports its start and its end, in that order.
  ASSERT_TRUE(wait_until([&] { return loads.size() == 2; }));
  EXPECT_EQ(loads, (std::vector<std::pair<std::string, bool>>{{start, false}, {start, true}}));

  loads.clear();
  eval("sign-in", "location.href = '/framed'");
  // The wait includes the frame's fetch, and the settle after it leaves time for any frame event,
  // so the exact comparison shows that frame loads report nothing.
  ASSERT_TRUE(wait_until([&] { return loads.size() == 2 && gets_of("/frame") == 1; }));
  settle();
  EXPECT_EQ(loads, (std::vector<std::pair<std::string, bool>>{{framed, false}, {framed, true}}));
}

TEST_F(PopupsTest, WindowSettingsReachTheWidget) {
  // No inner size is given, and every window option differs from the default, for comparison with
  // the plain window below.
  WindowSpec flags{.label = "flags",
                   .url = "about:blank",
                   .title = "Recording",
                   .minimizable = false,
                   .position = Point{50, 60},
                   .maximizable = false,
                   .always_on_top = true,
                   .skip_taskbar = true,
                   .content_protected = true};
  WindowSpec plain{
      .label = "default", .url = "about:blank", .title = "Plain", .inner_size = {300, 200}};
  ASSERT_TRUE(shell.build_window(flags).has_value());
  ASSERT_TRUE(shell.build_window(plain).has_value());
  QWidget* built = shell.window_widget("flags");
  QWidget* other = shell.window_widget("default");
  ASSERT_TRUE(wait_until([&] { return built->isVisible() && other->isVisible(); }));

  EXPECT_EQ(built->windowType(), Qt::Tool);
  EXPECT_TRUE(built->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_FALSE(built->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(built->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_TRUE(built->windowFlags().testFlag(Qt::WindowCloseButtonHint));
  EXPECT_EQ(built->pos(), QPoint(50, 60));
  // The flags window shows the shell's default size, 800 by 600.
  EXPECT_EQ(built->size(), QSize(800, 600));  // no size asked: the shell's default

  // The window built with defaults is a normal window, not kept on top and with a maximize button.
  EXPECT_EQ(other->windowType(), Qt::Window);
  EXPECT_FALSE(other->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(other->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));

  // A tool window still takes focus.
  built->activateWindow();
  EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == built; }));
}

}  // namespace
}  // namespace mirl::qt
