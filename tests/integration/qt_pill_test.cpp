// The pill windows and the pill page on real web views (under Xvfb): how the window is built,
// placed, shown and hidden, and what the page shows and calls.

#include <gtest/gtest.h>

#include <QColor>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "context/assets.hpp"
#include "desktop/pills.hpp"
#include "qt_listen_hold.hpp"
#include "qt_support.hpp"
#include "shell/qt/qt_shell.hpp"

namespace mirl::qt {
namespace {

using nlohmann::json;
using test_support::held_listen_replies;
using test_support::hold_listen_replies;
using test_support::release_listen_replies;
using test_support::run_js;
using test_support::wait_until;

// Runs the script in the page and gives its result as text; when run_js returns no answer the
// result is "<no answer>", so an equality check against the expected text fails instead of passing
// on an empty value.
std::string js_text(QWebEngineView* view, const std::string& script) {
  auto value = run_js(view, script);
  return value ? value->toString().toStdString() : std::string("<no answer>");
}

// Each test gets a shell that serves the embedded pages, an app attached to it, and one invoke
// handler. The handler logs every command as "name@window" and answers the pages' start and stop
// calls from the fields below.
class PillTest : public ::testing::Test {
 protected:
  // The handler is set here, before any test builds a pill, so the first call from a freshly
  // loaded page already finds it.
  PillTest() {
    shell.serve_pages(assets);
    app.attach(shell);
    shell.set_handlers({.invoke = [this](CommandCall call) {
      // Calls are appended here and copied out by seen_calls under the same mutex, so a reader
      // never sees the list half written.
      std::lock_guard lock(mutex);
      calls.push_back(call.name + "@" + call.window_label);
      // The reply is read from call_words or screen_words at the moment the page asks, so a test
      // sets these fields before the page loads (or reloads) to choose what it gets.
      if (call.name == "call_pill") {
        call.reply(call_words);
      } else if (call.name == "screen_pill") {
        call.reply(screen_words);
      } else if (call.name == "call_stop" || call.name == "screen_stop") {
        // Stop commands carry no data back; a null reply is enough to answer them.
        call.reply(nullptr);
      } else {
        // Any other command is still logged but left unanswered by returning false.
        return false;
      }
      return true;
    }});
  }

  // Builds, updates or hides the pill window for this label, always with the title "Pill <label>"
  // and the page pill.html. A nullopt text hides an existing window but keeps it, and builds
  // nothing when there is no window yet.
  void update(const std::string& label, std::optional<PillText> text) {
    update_pill_window(app, label, "Pill " + label, "pill.html", text);
  }
  // Returns the view only once its title shows the pill page is in and the document is fully
  // loaded. A missing view records a failure and gives nullptr, which callers check before going
  // on.
  QWebEngineView* loaded(const std::string& label) {
    auto* view = shell.web_view(label);
    EXPECT_NE(view, nullptr);
    if (view == nullptr) return nullptr;
    EXPECT_TRUE(wait_until([&] { return view->title() == "Mirl is using your screen"; }));
    // Its style sheet too.
    EXPECT_TRUE(wait_until([&] { return js_text(view, "document.readyState") == "complete"; }));
    return view;
  }
  // Polls until the text element holds exactly this text, so words sent asynchronously have time
  // to arrive.
  bool shows(QWebEngineView* view, const std::string& text) {
    return wait_until(
        [&] { return js_text(view, "document.getElementById('text').textContent") == text; });
  }
  // Reads the 'paused' class once, without waiting; callers check it only after shows() has seen
  // the matching words.
  bool paused(QWebEngineView* view) {
    return js_text(view, "String(document.getElementById('pill').classList.contains('paused'))") ==
           "true";
  }
  std::vector<std::string> seen_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Polls until the entry appears in the log, for example "call_stop@call-pill" after the stop
  // button is clicked.
  bool called(const std::string& entry) {
    return wait_until([&] {
      auto seen = seen_calls();
      return std::ranges::find(seen, entry) != seen.end();
    });
  }

  // Members are built in declaration order: assets exists before the constructor passes it to
  // serve_pages, and the shell exists before app is attached to it.
  const context::EmbeddedAssets assets = context::embedded_assets();
  QtShell shell{"com.lumerhoft.mirl.test"};
  App app;
  std::mutex mutex;
  std::vector<std::string> calls;
  // Null until a test sets them; a null answer to the start call leaves the page's placeholder
  // text in place.
  json call_words = nullptr;
  json screen_words = nullptr;
};

TEST_F(PillTest, ACallPillIsAFramelessTransparentWindowOnTopThatNeverGoes) {
  call_words = {{"text", "Recording your call \u00b7 0:03"}, {"paused", false}};
  // Hiding with nullopt when no window exists must not build one.
  update("call-pill", std::nullopt);
  EXPECT_FALSE(shell.has_window("call-pill"));

  update("call-pill", PillText{.text = "Recording your call \u00b7 0:03"});
  QWidget* window = shell.window_widget("call-pill");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle().toStdString(), "Pill call-pill");
  const auto flags = window->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(window->windowType(), Qt::Tool);  // no task-bar entry
  EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_EQ(shell.web_view("call-pill")->page()->backgroundColor(), QColor(Qt::transparent));
  // Fixed size, with equal minimum and maximum, and placed at pill_position of the primary
  // monitor.
  EXPECT_EQ(window->size(), QSize(360, 44));
  EXPECT_EQ(window->minimumSize(), window->maximumSize());  // not resizable
  const Point place = pill_position(shell.primary_monitor());
  EXPECT_EQ(window->pos(), QPoint(place.x, place.y));

  // The first words were sent before the page listened: it asked for them.
  auto* view = loaded("call-pill");
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(shows(view, "Recording your call \u00b7 0:03"));
  // The page made this start call to fetch the words it missed before it was listening.
  EXPECT_TRUE(called("call_pill@call-pill"));
  EXPECT_EQ(js_text(view, "document.getElementById('pill').getAttribute('role')"), "status");

  update("call-pill", PillText{.text = "Recording your call \u00b7 0:04"});
  EXPECT_TRUE(shows(view, "Recording your call \u00b7 0:04"));
  EXPECT_FALSE(paused(view));

  // The trailing 0 gives the script a value, so run_js returns an answer for ASSERT_TRUE to check.
  ASSERT_TRUE(run_js(view, "document.getElementById('stop').click(); 0"));
  EXPECT_TRUE(called("call_stop@call-pill"));

  // nullopt hides the window but keeps it and its page; showing it again returns it to the same
  // spot and lets the page keep listening.
  update("call-pill", std::nullopt);
  EXPECT_TRUE(shell.has_window("call-pill"));
  EXPECT_FALSE(window->isVisible());
  update("call-pill", PillText{.text = "Recording your call \u00b7 0:00"});
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->pos(), QPoint(place.x, place.y));
  EXPECT_TRUE(shows(view, "Recording your call \u00b7 0:00"));
}

TEST_F(PillTest, EachPillHearsOnlyItsOwnWordsAndCallsByItsKind) {
  call_words = {{"text", "Recording your call \u00b7 0:01"}, {"paused", false}};
  update("call-pill", PillText{.text = "Recording your call \u00b7 0:01"});
  // Sent before the screen page is listening and not kept anywhere, so the page never sees these
  // words.
  update("screen-pill", PillText{.text = "ignored before the page listens"});
  auto* call = loaded("call-pill");
  auto* screen = loaded("screen-pill");
  ASSERT_TRUE(call && screen);
  EXPECT_TRUE(shows(call, "Recording your call \u00b7 0:01"));
  // The screen pill's start call answered null: its placeholder stays until its first event.
  EXPECT_TRUE(called("screen_pill@screen-pill"));
  EXPECT_TRUE(shows(screen, "A bot is using your screen"));

  // A paused payload turns the dot amber and stops its pulse; the call pill must stay unaffected.
  update("screen-pill", PillText{.text = "Ada paused: you moved the mouse", .paused = true});
  EXPECT_TRUE(shows(screen, "Ada paused: you moved the mouse"));
  EXPECT_TRUE(paused(screen));
  EXPECT_EQ(js_text(screen, "getComputedStyle(document.querySelector('.dot')).backgroundColor"),
            "rgb(217, 168, 90)");
  EXPECT_EQ(js_text(screen, "getComputedStyle(document.querySelector('.dot')).animationName"),
            "none");
  EXPECT_TRUE(shows(call, "Recording your call \u00b7 0:01"));
  EXPECT_FALSE(paused(call));
  EXPECT_EQ(js_text(call, "getComputedStyle(document.querySelector('.dot')).animationName"),
            "pulse");

  // A payload without paused is not paused.
  ASSERT_TRUE(shell.emit_to("screen-pill", "pill", R"({"text":"Ada is using your computer"})"));
  EXPECT_TRUE(shows(screen, "Ada is using your computer"));
  EXPECT_FALSE(paused(screen));
  ASSERT_TRUE(run_js(screen, "document.getElementById('stop').click(); 0"));
  EXPECT_TRUE(called("screen_stop@screen-pill"));

  auto seen = seen_calls();
  // The call-pill page makes exactly one start call, and the screen pill never makes the call
  // pill's kind of call.
  EXPECT_EQ(std::ranges::count(seen, "call_pill@call-pill"), 1);
  EXPECT_EQ(std::ranges::count(seen, "call_pill@screen-pill"), 0);
}

// The page asks to listen and for its first words at once; an event sent before it is told
// that it listens must still count, and the older first words must not win over it.
TEST_F(PillTest, WordsSentWhileThePageWaitsToBeToldItListensAreTheOnesItKeeps) {
  // first_words points at the fixture field that answers this kind's start call, so each case sets
  // the answer for its own pill.
  struct Case {
    std::string label;
    json* first_words;
    std::string first;
    PillText newer;
    std::string later;
  };
  const std::vector<Case> cases = {
      {"screen-pill", &screen_words, "Ada is using your computer",
       PillText{.text = "Ghost paused: you're using your computer", .paused = true},
       "Ghost is using your computer"},
      {"call-pill", &call_words, "Recording your call \u00b7 0:03",
       PillText{.text = "Recording your call \u00b7 0:04"}, "Recording your call \u00b7 0:05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    *c.first_words = {{"text", c.first}, {"paused", false}};
    update(c.label, PillText{.text = c.first});
    auto* view = loaded(c.label);
    ASSERT_NE(view, nullptr);
    // Replies to the page's listen requests are held from here on; the reload then makes the new
    // page ask to listen again and wait.
    hold_listen_replies(view->page());
    view->reload();
    // The new page has asked to listen, and the answer waits; its start call was answered.
    ASSERT_TRUE(wait_until([&] { return held_listen_replies(view) == 1; }));
    ASSERT_TRUE(shows(view, c.first));

    *c.first_words = {{"text", c.newer.text}, {"paused", c.newer.paused}};
    // Sent while the listen reply is still held: the page must keep these over the older first
    // words.
    update(c.label, c.newer);
    ASSERT_TRUE(release_listen_replies(view));
    EXPECT_EQ(held_listen_replies(view), 0);
    EXPECT_TRUE(shows(view, c.newer.text));
    EXPECT_EQ(paused(view), c.newer.paused);

    // Still listening once the answer is in.
    update(c.label, PillText{.text = c.later});
    EXPECT_TRUE(shows(view, c.later));
    EXPECT_FALSE(paused(view));
  }
}

TEST_F(PillTest, ThePillKeepsItsLookAndOneLine) {
  update("call-pill", PillText{.text = "Recording your call \u00b7 0:00"});
  auto* view = loaded("call-pill");
  ASSERT_NE(view, nullptr);
  const std::string style = "getComputedStyle(document.getElementById('pill'))";
  EXPECT_EQ(js_text(view, style + ".height"), "36px");
  EXPECT_EQ(js_text(view, style + ".borderRadius"), "18px");
  EXPECT_EQ(js_text(view, style + ".backgroundColor"), "rgba(24, 24, 24, 0.94)");
  EXPECT_EQ(js_text(view, style + ".color"), "rgb(242, 242, 242)");
  EXPECT_EQ(js_text(view, "getComputedStyle(document.body).backgroundColor"), "rgba(0, 0, 0, 0)");
  // Too long a text stays on one line and ends with an ellipsis.
  update("call-pill", PillText{.text = std::string(200, 'w')});
  EXPECT_TRUE(shows(view, std::string(200, 'w')));
  const std::string text = "getComputedStyle(document.getElementById('text'))";
  EXPECT_EQ(js_text(view, text + ".textOverflow"), "ellipsis");
  EXPECT_EQ(js_text(view, text + ".whiteSpace"), "nowrap");
  // The pill stays no wider than 352 pixels inside its 360-pixel window, even with the long text.
  EXPECT_EQ(js_text(view,
                    "String(document.getElementById('pill').getBoundingClientRect().width "
                    "<= 352)"),
            "true");
}

}  // namespace
}  // namespace mirl::qt
