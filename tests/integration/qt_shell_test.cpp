// The Qt shell on real windows and web views (under Xvfb).

#include "shell/qt/qt_shell.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "qt_support.hpp"
#include "temp_dir.hpp"

namespace mirl::qt {
namespace {

using test_support::wait_until;

using test_support::EnvScope;

using namespace std::chrono_literals;

// Page whose title reads start once it has loaded; title_becomes waits on that.
const char* const kPage =
    "data:text/html,<html><head><title>start</title></head><body>hi</body></html>";

// Shared page and title at 820 by 640; each case below changes only the fields it tests.
WindowSpec spec_for(std::string label) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = kPage;
  spec.title = "Welcome to Mirl";
  spec.inner_size = {820, 640};
  return spec;
}

class QtShellTest : public ::testing::Test {
 protected:
  QtShell shell{"com.lumerhoft.mirl.test"};
};

TEST_F(QtShellTest, BuildsWindowsAsSpecified) {
  struct Case {
    std::string label;
    WindowSpec spec;
  };
  // Not resizable, not minimizable, small, and not centered, so the flag and size-limit checks
  // take their other branch.
  auto fixed = spec_for("fixed");
  fixed.resizable = false;
  fixed.minimizable = false;
  fixed.inner_size = {360, 44};
  fixed.centered = false;
  auto with_min = spec_for("with-min");
  with_min.title = "Lend this computer";
  with_min.inner_size = {480, 680};
  // Gives a resizable window a minimum, which the loop checks against widget->minimumSize().
  with_min.min_inner_size = Size{400, 500};
  auto hidden = spec_for("hidden");
  hidden.visible = false;

  // Each spec is checked against the widget the shell made: title, size, visibility, window flags,
  // size limits and the page URL.
  for (const auto& spec : {spec_for("plain"), fixed, with_min, hidden}) {
    SCOPED_TRACE(spec.label);
    ASSERT_TRUE(shell.build_window(spec).has_value());
    QWidget* widget = shell.window_widget(spec.label);
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(shell.has_window(spec.label));
    EXPECT_EQ(widget->windowTitle().toStdString(), spec.title);
    EXPECT_EQ(widget->size(), QSize(spec.inner_size.width, spec.inner_size.height));
    EXPECT_EQ(widget->isVisible(), spec.visible);
    EXPECT_EQ(widget->windowFlags().testFlag(Qt::WindowMinimizeButtonHint), spec.minimizable);
    // The maximize button follows resizable, while the close button is always expected.
    EXPECT_EQ(widget->windowFlags().testFlag(Qt::WindowMaximizeButtonHint), spec.resizable);
    EXPECT_TRUE(widget->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    // A fixed window has its minimum and maximum pinned to its size; a resizable one with
    // min_inner_size gets that minimum and an unbounded maximum.
    if (!spec.resizable) {
      EXPECT_EQ(widget->minimumSize(), widget->size());
      EXPECT_EQ(widget->maximumSize(), widget->size());
    } else if (spec.min_inner_size) {
      EXPECT_EQ(widget->minimumSize(),
                QSize(spec.min_inner_size->width, spec.min_inner_size->height));
      EXPECT_EQ(widget->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    }
    if (spec.centered) {
      const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
      // The centre must lie within 2 pixels of the centre of the screen's available area, allowing
      // for rounding.
      EXPECT_LE((widget->geometry().center() - area.center()).manhattanLength(), 2);
    }
    ASSERT_NE(shell.web_view(spec.label), nullptr);
    EXPECT_EQ(shell.web_view(spec.label)->url(), QUrl(QString::fromStdString(spec.url)));
  }
}

TEST_F(QtShellTest, LabelIsTakenUntilTheWindowIsGone) {
  ASSERT_TRUE(shell.build_window(spec_for("main")).has_value());
  auto again = shell.build_window(spec_for("main"));
  ASSERT_FALSE(again.has_value());
  // Building over a taken label fails with this exact text and leaves the first window alone.
  EXPECT_EQ(again.error(), "a window labelled main already exists");

  QPointer<QWidget> first = shell.window_widget("main");
  ASSERT_TRUE(shell.destroy_window("main").has_value());
  EXPECT_FALSE(shell.has_window("main"));
  ASSERT_TRUE(shell.build_window(spec_for("main")).has_value());
  // Destroying frees the label at once, so a new window can take it while the old widget is still
  // awaiting deletion.
  EXPECT_NE(shell.window_widget("main"), first.data());
  EXPECT_TRUE(wait_until([&] { return first.isNull(); }));
  EXPECT_TRUE(shell.has_window("main"));  // deleting the old one left the new one alone
}

TEST_F(QtShellTest, ShowHideCloseDestroy) {
  auto spec = spec_for("lend");
  spec.visible = false;
  ASSERT_TRUE(shell.build_window(spec).has_value());
  QPointer<QWidget> widget = shell.window_widget("lend");
  // Built with visible false, so it starts hidden.
  EXPECT_FALSE(widget->isVisible());

  ASSERT_TRUE(shell.show_window("lend").has_value());
  EXPECT_TRUE(widget->isVisible());
  ASSERT_TRUE(shell.hide_window("lend").has_value());
  EXPECT_FALSE(widget->isVisible());
  ASSERT_TRUE(shell.show_window("lend").has_value());

  // Minimized directly through Qt, so unminimize_window has a state to undo.
  widget->showMinimized();
  ASSERT_TRUE(shell.unminimize_window("lend").has_value());
  EXPECT_FALSE(widget->windowState().testFlag(Qt::WindowMinimized));
  EXPECT_TRUE(shell.focus_window("lend").has_value());

  // Closing goes through the window's close event, which frees the label at once.
  ASSERT_TRUE(shell.close_window("lend").has_value());
  EXPECT_FALSE(shell.has_window("lend"));
  EXPECT_TRUE(wait_until([&] { return widget.isNull(); }));

  ASSERT_TRUE(shell.build_window(spec_for("pill")).has_value());
  QPointer<QWidget> pill = shell.window_widget("pill");
  // Destroy takes away the label and the widget just as close does, but without going through a
  // close event.
  ASSERT_TRUE(shell.destroy_window("pill").has_value());
  EXPECT_FALSE(shell.has_window("pill"));
  EXPECT_EQ(shell.window_widget("pill"), nullptr);
  EXPECT_TRUE(wait_until([&] { return pill.isNull(); }));
}

TEST_F(QtShellTest, ClosingByTheWindowItselfFreesTheLabel) {
  ASSERT_TRUE(shell.build_window(spec_for("connect")).has_value());
  QPointer<QWidget> widget = shell.window_widget("connect");
  widget->close();  // as the window manager's close button does
  EXPECT_FALSE(shell.has_window("connect"));
  EXPECT_TRUE(wait_until([&] { return widget.isNull(); }));
}

TEST_F(QtShellTest, UnknownLabelIsAnError) {
  using Op = std::function<std::expected<void, std::string>()>;
  // Every operation that takes a label, keyed by name so SCOPED_TRACE names the one that fails.
  const std::map<std::string, Op> ops{
      {"show", [&] { return shell.show_window("nope"); }},
      {"unminimize", [&] { return shell.unminimize_window("nope"); }},
      {"focus", [&] { return shell.focus_window("nope"); }},
      {"hide", [&] { return shell.hide_window("nope"); }},
      {"close", [&] { return shell.close_window("nope"); }},
      {"destroy", [&] { return shell.destroy_window("nope"); }},
      {"eval", [&] { return shell.eval_script("nope", "1"); }},
      {"emit", [&] { return shell.emit_to("nope", "pill", "{}"); }},
      {"navigate", [&] { return shell.navigate_window("nope", kPage); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto result = op();
    ASSERT_FALSE(result.has_value());
    // Every operation fails with the same text for an unknown label.
    EXPECT_EQ(result.error(), "no window nope");
  }
  EXPECT_FALSE(shell.has_window("nope"));
  EXPECT_EQ(shell.window_widget("nope"), nullptr);
}

// Waits until the page's title reads `title` (the page itself changes it).
bool title_becomes(QWebEngineView* view, const QString& title) {
  return wait_until([&] { return view->title() == title; });
}

TEST_F(QtShellTest, EvalScriptRunsInThePage) {
  ASSERT_TRUE(shell.build_window(spec_for("main")).has_value());
  auto* view = shell.web_view("main");
  ASSERT_TRUE(title_becomes(view, "start"));

  QString seen;
  // Taken from titleChanged, so the check sees the change the script made.
  QObject::connect(view, &QWebEngineView::titleChanged, [&](const QString& t) { seen = t; });
  // The page evaluates 6 * 7 itself, so the title reads changed 42.
  ASSERT_TRUE(shell.eval_script("main", "document.title = 'changed ' + (6 * 7)").has_value());
  EXPECT_TRUE(wait_until([&] { return seen == "changed 42"; }));
}

TEST_F(QtShellTest, NavigateWindowLoadsWhatTheFilterLetsIn) {
  std::vector<std::string> asked;
  WindowSpec spec = spec_for("main");
  // Records each URL it is asked about and refuses any that contains refused.
  spec.navigation_filter = [&](std::string_view url) {
    asked.emplace_back(url);
    return url.find("refused") == std::string_view::npos;
  };
  ASSERT_TRUE(shell.build_window(spec).has_value());
  auto* view = shell.web_view("main");
  ASSERT_TRUE(title_becomes(view, "start"));

  ASSERT_TRUE(shell.navigate_window("main", "data:text/html,<title>refused</title>").has_value());
  // Waits until the filter has been asked about the refused URL; after that, a title still reading
  // start shows the page was not loaded.
  EXPECT_TRUE(wait_until([&] {
    return std::ranges::any_of(asked, [](const auto& u) { return u.find("refused") != u.npos; });
  }));
  EXPECT_EQ(view->title(), "start");
  ASSERT_TRUE(shell.navigate_window("main", "data:text/html,<title>next</title>").has_value());
  EXPECT_TRUE(title_becomes(view, "next"));
  // A malformed URL with an unclosed bracket makes navigate_window fail at once.
  EXPECT_FALSE(shell.navigate_window("main", "http://[::1").has_value());
}

TEST_F(QtShellTest, EmitToAPageWithoutTheInternalObjectDoesNothing) {
  ASSERT_TRUE(shell.build_window(spec_for("plain")).has_value());
  auto* view = shell.web_view("plain");
  ASSERT_TRUE(title_becomes(view, "start"));
  // emit_to succeeds even though this page lacks the object it targets.
  ASSERT_TRUE(shell.emit_to("plain", "pill", "{}").has_value());
  // The script after it still runs, so the page did not stop at an error.
  ASSERT_TRUE(shell.eval_script("plain", "document.title = 'still here'").has_value());
  EXPECT_TRUE(title_becomes(view, "still here"));
}

TEST_F(QtShellTest, InitScriptAndKeptProfile) {
  testing::TempDir root;
  EnvScope env;
  // The persistent profile's storage goes under XDG_DATA_HOME, here inside the temporary folder.
  env.set("XDG_DATA_HOME", (root.path() / "data").string());
  auto spec = spec_for("main");
  // Runs before the page's own script, so the page reads early instead of undefined.
  spec.init_script = "window.__seen = 'early';";
  spec.url =
      "data:text/html,<title>start</title><script>document.title = 'page saw ' + "
      "window.__seen</script>";
  spec.persistent_profile = true;
  ASSERT_TRUE(shell.build_window(spec).has_value());
  auto* view = shell.web_view("main");
  EXPECT_TRUE(title_becomes(view, "page saw early"));
  EXPECT_FALSE(view->page()->profile()->isOffTheRecord());
  // The storage path is the data home, then the application id, then webview.
  EXPECT_EQ(view->page()->profile()->persistentStoragePath().toStdString(),
            (root.path() / "data" / "com.lumerhoft.mirl.test" / "webview").string());
  // Set up in its own folder only: nothing in the engine's default one beside it.
  auto names_in = [](const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  };
  EXPECT_EQ(names_in(root.path() / "data"), std::vector<std::string>{"com.lumerhoft.mirl.test"});
  EXPECT_EQ(names_in(root.path() / "data" / "com.lumerhoft.mirl.test"),
            std::vector<std::string>{"webview"});

  // Another window gets neither.
  auto other = spec_for("connect");
  other.url = spec.url;
  ASSERT_TRUE(shell.build_window(other).has_value());
  // Without the init script the page sees undefined, and without persistent_profile the window's
  // profile is off the record.
  EXPECT_TRUE(title_becomes(shell.web_view("connect"), "page saw undefined"));
  EXPECT_TRUE(shell.web_view("connect")->page()->profile()->isOffTheRecord());
}

TEST_F(QtShellTest, PostToMainRunsOnTheMainThreadInOrder) {
  std::vector<int> order;
  std::atomic<bool> all_on_main = true;
  // Posts three jobs from another thread; each job checks which thread it runs on and records its
  // index.
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) {
      shell.post_to_main([&, i] {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
          all_on_main = false;
        }
        order.push_back(i);
      });
    }
  });
  // All posts are made before the wait, so the wait only has to let the main thread run them.
  worker.join();
  ASSERT_TRUE(wait_until([&] { return order.size() == 3; }));
  // Jobs run in the order they were posted: 0, 1, 2.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(all_on_main);
}

TEST_F(QtShellTest, RunCallsTheStartThenEndsWithTheExitCode) {
  bool started = false;
  QTimer guard;  // ends a hung loop so that the test fails instead
  guard.setSingleShot(true);
  // Code 99 makes the EXPECT_EQ on 7 fail, instead of the test hanging.
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(10000);
  // The start callback asks for exit 7, so run should return that code.
  const int code = shell.run([&] {
    started = true;
    shell.exit(7);
  });
  EXPECT_TRUE(started);
  EXPECT_EQ(code, 7);
}

TEST_F(QtShellTest, Folders) {
  testing::TempDir root;
  EnvScope env;
  const auto base = root.path();
  env.set("HOME", base.string());
  env.set("XDG_CONFIG_HOME", (base / "cfg").string());
  env.set("XDG_DATA_HOME", (base / "data").string());
  // When XDG_CONFIG_HOME and XDG_DATA_HOME are absolute, each folder is that variable joined with
  // the application id.
  EXPECT_EQ(shell.config_dir(), base / "cfg" / "com.lumerhoft.mirl.test");
  EXPECT_EQ(shell.data_dir(), base / "data" / "com.lumerhoft.mirl.test");

  // Unset, or relative (which the XDG rules ignore): under HOME.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(shell.config_dir(), base / ".config" / "com.lumerhoft.mirl.test");
  EXPECT_EQ(shell.data_dir(), base / ".local" / "share" / "com.lumerhoft.mirl.test");

  // The buffer is zeroed and readlink reads at most one byte less than its size, so the path stays
  // terminated.
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // resource_dir is the folder holding the running executable.
  EXPECT_EQ(shell.resource_dir(), std::filesystem::path(exe).parent_path());
}

}  // namespace
}  // namespace mirl::qt
