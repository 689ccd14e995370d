// Close requests, exit requests and the exit of the Qt shell, and its refusal of pop-ups, on
// real windows under Xvfb.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qt_support.hpp"
#include "shell/qt/qt_shell.hpp"

namespace mirl::qt {
namespace {

using test_support::run_steps;
using test_support::wait_until;

using namespace std::chrono_literals;

// Builds a 400 by 300 spec whose default page only sets its title to start; the pop-up test waits
// on that title as the sign that the page has loaded.
WindowSpec spec_for(std::string label, std::string url = "data:text/html,<title>start</title>") {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = "Mirl";
  spec.inner_size = {400, 300};
  return spec;
}

// A run event as text, so that a whole sequence compares at once.
std::string describe(const RunEvent& event) {
  // Only the exit kind is told apart here, so any other kind reads as an exit request.
  if (event.kind == RunEvent::Kind::exit) return "exit";
  // A missing code prints as a dash: exit(5) gives "exit requested 5", and a request without a
  // code gives "exit requested -".
  return "exit requested " + (event.code ? std::to_string(*event.code) : std::string("-"));
}

// Records each label the close handler is asked about and each run event as text. A test swaps
// refuse_exit to choose which exit requests are refused.
class RunEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers are set before any window is built, so every close and run event in a test
    // passes through them.
    shell.set_handlers(ShellHandlers{
        .close_requested =
            [this](std::string_view label) {
              // Recorded before the decision, so refused and allowed closes both show up in asked.
              asked.emplace_back(label);
              // Returning false lets the close go through. Only main is kept: it is hidden, and
              // returning true refuses the close.
              if (label != "main") return false;
              (void)shell.hide_window(label);
              return true;
            },
        .run_event =
            [this](const RunEvent& event) {
              events.push_back(describe(event));
              if (event.kind == RunEvent::Kind::exit) {
                // Notes whether main still exists when the final exit arrives; a test uses this to
                // show that the exit comes before teardown.
                main_at_exit = shell.has_window("main");
                return false;
              }
              // For exit requests the swappable refuse_exit decides, and true keeps the loop
              // running.
              return refuse_exit(event);
            },
    });
  }

  QtShell shell{"com.lumerhoft.mirl.test"};
  std::vector<std::string> asked;
  std::vector<std::string> events;
  // By default no exit request is refused.
  std::function<bool(const RunEvent&)> refuse_exit = [](const RunEvent&) { return false; };
  // Stays empty unless the exit event arrives, so a run that never reached it can be told apart
  // from one that did.
  std::optional<bool> main_at_exit;
};

TEST_F(RunEventsTest, CloseRequestsGoThroughTheHandler) {
  ASSERT_TRUE(shell.build_window(spec_for("main")));
  ASSERT_TRUE(shell.build_window(spec_for("lend")));
  ASSERT_TRUE(shell.build_window(spec_for("connect")));
  // A QPointer turns null once its widget is deleted, which is how the test sees each window
  // actually go.
  QPointer<QWidget> main = shell.window_widget("main");
  QPointer<QWidget> lend = shell.window_widget("lend");
  QPointer<QWidget> connect = shell.window_widget("connect");
  // windowHandle() can be null until the native window exists, so the wait checks it before
  // isExposed.
  ASSERT_TRUE(
      wait_until([&] { return main->windowHandle() && main->windowHandle()->isExposed(); }));

  // Refused: the window stays (the handler hid it), by close_window and by the window
  // system's close alike.
  ASSERT_TRUE(shell.close_window("main"));
  // The refused close leaves the label registered and the widget merely hidden by the handler.
  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(main->isVisible());
  ASSERT_TRUE(shell.show_window("main"));
  // Shown again first, so the second refusal can be seen to hide it once more.
  ASSERT_TRUE(wait_until([&] { return main->windowHandle()->isExposed(); }));
  main->windowHandle()->close();  // the path of the window manager's close command
  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(main->isVisible());
  // A condition that never holds turns wait_until into a 100 ms pause that lets events run, giving
  // any deferred deletion a chance to happen before main is checked.
  wait_until([] { return false; }, 100ms);
  EXPECT_FALSE(main.isNull());

  // Let through: the window goes.
  ASSERT_TRUE(shell.close_window("lend"));
  // The label is gone as soon as close_window returns; the widget is deleted later, which the wait
  // below allows for.
  EXPECT_FALSE(shell.has_window("lend"));
  connect->windowHandle()->close();
  EXPECT_FALSE(shell.has_window("connect"));
  EXPECT_TRUE(wait_until([&] { return lend.isNull() && connect.isNull(); }));

  // A destroy asks nobody.
  ASSERT_TRUE(shell.destroy_window("main"));
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_TRUE(wait_until([&] { return main.isNull(); }));
  // Two asks for main (close_window and the window system), one each for lend and connect, and
  // none for the destroy.
  EXPECT_EQ(asked, (std::vector<std::string>{"main", "main", "lend", "connect"}));
}

TEST_F(RunEventsTest, RefusedExitKeepsTheLoopAndAnAllowedOneEndsItWithItsCode) {
  // Only the request with code 5 is refused; 7 goes through.
  refuse_exit = [](const RunEvent& event) { return event.code == 5; };
  ASSERT_TRUE(shell.build_window(spec_for("main")));
  int turns_after_refusal = 0;
  // Trace: exit(5) is refused and gives one event; the third step counts three turns of the
  // still-running loop; exit(7) is allowed, so the loop ends with 7 and a final exit event is
  // recorded.
  const int code = run_steps(shell, {
                                        [&] {
                                          shell.exit(5);
                                          return true;
                                        },
                                        [&] { return events.size() == 1; },
                                        [&] { return ++turns_after_refusal == 3; },
                                        [&] {
                                          shell.exit(7);
                                          return true;
                                        },
                                    });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(turns_after_refusal, 3);
  EXPECT_EQ(events, (std::vector<std::string>{"exit requested 5", "exit requested 7", "exit"}));
  EXPECT_EQ(main_at_exit, true);  // the exit comes before the windows are torn down
}

TEST_F(RunEventsTest, LastWindowClosedAsksWithoutACode) {
  // Refuses only requests without a code, which is what the last window closing raises here.
  refuse_exit = [](const RunEvent& event) { return !event.code.has_value(); };
  ASSERT_TRUE(shell.build_window(spec_for("connect")));
  ASSERT_TRUE(shell.build_window(spec_for("lend")));
  bool loop_went_on = false;
  const int code = run_steps(
      shell, {
                 [&] { return shell.window_widget("connect")->windowHandle()->isExposed(); },
                 [&] {
                   (void)shell.close_window("connect");
                   return true;
                 },
                 [&] {
                   // One window is still open: nobody was asked.
                   EXPECT_TRUE(events.empty());
                   (void)shell.close_window("lend");
                   return true;
                 },
                 [&] { return !events.empty(); },
                 [&] {
                   // Reached only because the refused request left the loop running.
                   loop_went_on = true;
                   shell.exit(0);
                   return true;
                 },
             });
  EXPECT_TRUE(loop_went_on);
  EXPECT_EQ(code, 0);
  // The refused code-less request comes first, then the explicit exit(0), then the exit itself.
  EXPECT_EQ(events, (std::vector<std::string>{"exit requested -", "exit requested 0", "exit"}));
}

TEST_F(RunEventsTest, LastWindowClosedEndsTheLoopWhenNotRefused) {
  ASSERT_TRUE(shell.build_window(spec_for("connect")));
  // With the default handler nothing is refused, so closing the only window ends the loop without
  // any exit call.
  const int code = run_steps(
      shell, {
                 [&] { return shell.window_widget("connect")->windowHandle()->isExposed(); },
                 [&] {
                   (void)shell.close_window("connect");
                   return true;
                 },
             });
  // The loop ends with 0 even though no code was ever given.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"exit requested -", "exit"}));
}

TEST_F(RunEventsTest, RefusedRestartStartsNothing) {
  // Every exit request is refused, including the one the restart raises.
  refuse_exit = [](const RunEvent&) { return true; };
  int turns = 0;
  const int code = run_steps(shell, {
                                        [&] {
                                          // The restart raises an exit request with code 0, as the
                                          // first expected event shows; once it is refused, the
                                          // loop keeps turning.
                                          shell.restart();
                                          return true;
                                        },
                                        [&] { return !events.empty() && ++turns == 3; },
                                        [&] {
                                          // Lets the next request through, so exit(4) ends the
                                          // loop.
                                          refuse_exit = [](const RunEvent&) { return false; };
                                          shell.exit(4);
                                          return true;
                                        },
                                    });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(events, (std::vector<std::string>{"exit requested 0", "exit requested 4", "exit"}));
}

TEST(RunEventsWithoutHandlers, CloseClosesAndExitExits) {
  QtShell shell{"com.lumerhoft.mirl.test"};
  ASSERT_TRUE(shell.build_window(spec_for("main")));
  ASSERT_TRUE(shell.build_window(spec_for("lend")));
  bool closed_main = false;
  // With no handlers set, closes go straight through.
  const int code = run_steps(shell, {
                                        [&] {
                                          (void)shell.close_window("main");
                                          (void)shell.close_window("lend");
                                          return true;
                                        },
                                        [&] {
                                          // The last window closing does not end the loop.
                                          closed_main = !shell.has_window("main");
                                          // Only this explicit exit ends the loop, and its code
                                          // becomes the result of run_steps.
                                          shell.exit(3);
                                          return true;
                                        },
                                    });
  EXPECT_TRUE(closed_main);
  EXPECT_EQ(code, 3);
}

// Pop-ups are refused: nothing opens, and the page's handle of the pop-up reads closed.
TEST(Popups, NothingOpens) {
  QtShell shell{"com.lumerhoft.mirl.test"};
  ASSERT_TRUE(shell.build_window(
      spec_for("main",
               "data:text/html,<title>start</title><button style='width:100%;height:100%' "
               "onclick=\"var w = window.open('about:blank', '_blank'); document.title = 'opened'; "
               "setInterval(() => { if (!w || w.closed) document.title = 'refused' }, "
               "50)\">open</button>")));
  // The view must already be showing the page before the click.
  auto* view = shell.web_view("main");
  // focusProxy is the widget that takes the page's input; the click is sent to it, so it must
  // exist first.
  ASSERT_TRUE(wait_until([&] { return view->title() == "start" && view->focusProxy(); }));
  // Top-level widgets before the click, compared afterwards to show that no new window appeared.
  const auto before = QApplication::topLevelWidgets();

  // A click is a user gesture, which a pop-up blocker would let through.
  QWidget* target = view->focusProxy();
  // The middle of the 400 by 300 window, inside the button that fills the page.
  const QPointF at(200, 150);
  // The press carries LeftButton as held; the matching release below carries NoButton, as a real
  // click would.
  QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  // A click can land before the page takes input when the machine is busy: click again
  // until the page saw one.
  for (int attempt = 0; attempt < 10 && view->title() == "start"; ++attempt) {
    // sendEvent delivers the press and release at once, without queueing them.
    QCoreApplication::sendEvent(target, &press);
    QCoreApplication::sendEvent(target, &release);
    // Up to 1.5 s per attempt for the title to leave start, with ten attempts at most.
    wait_until([&] { return view->title() != "start"; }, 1500ms);
  }
  // The page sets refused only when window.open gave null or a handle that reads closed.
  EXPECT_TRUE(wait_until([&] { return view->title() == "refused"; }));

  // Gives any window a pop-up might have made 300 ms to appear before the comparison.
  wait_until([] { return false; }, 300ms);
  EXPECT_EQ(QApplication::topLevelWidgets(), before);
}

}  // namespace
}  // namespace mirl::qt
