// The tray on QSystemTrayIcon: the menu the core builds, refreshes from other threads, the
// handlers, and the pointer events of an icon embedded in a real tray (trayer) under Xvfb.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QWidget>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/tray.hpp"
#include "link/server.hpp"
#include "qt_support.hpp"
#include "shell/qt/qt_shell.hpp"
#include "shell/qt/tray.hpp"

namespace mirl::qt {
namespace {

using test_support::wait_until;
using namespace std::chrono_literals;

// A null action gives a placeholder text, so failure messages and wait_until predicates never
// dereference null.
std::string text_of(const QAction* action) {
  return action ? action->text().toStdString() : std::string("(no item)");
}

// The icon's own window while it sits in an XEmbed tray.
QWidget* embedded_icon() {
  // Looks for Qt's internal tray-icon widget by class name. It is found only while an XEmbed tray
  // hosts the icon.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->inherits("QSystemTrayIconSys")) return widget;
  }
  return nullptr;
}

// The shell is declared before app, so it is built first and destroyed after the app that attaches
// to it.
struct QtTrayTest : ::testing::Test {
  QtShell shell{"com.lumerhoft.mirl.test"};
  App app;

  QtTrayTest() {
    app.attach(shell);
    register_startup_states(app);
    app.manage(std::make_shared<Server>());
  }

  // The tray is built from the app's state, and the test then works on the shell's tray.
  QtTray& built() {
    auto tray = build_tray(app);
    EXPECT_TRUE(tray) << tray.error();
    EXPECT_NE(shell.tray(), nullptr);
    return *shell.tray();
  }
};

// The built menu has eleven entries. Indices 2 and 8 are separators, 4, 6 and 9 are disabled, and
// 5 is checkable and unchecked.
TEST_F(QtTrayTest, TheMenuHoldsTheElevenEntriesAsBuilt) {
  QtTray& tray = built();
  auto menu = tray.menu_json();
  std::vector<std::string> texts;
  for (const auto& entry : menu["entries"]) texts.push_back(entry["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Open Mirl", "Nothing needs you", "", "Lend this computer\u2026", "Not lent",
                       "Lend this computer's screen", "No bot is using your computer",
                       "Server and sign-in\u2026", "", "Mirl 0.0.12", "Quit Mirl"}));
  const auto& entries = menu["entries"];
  EXPECT_TRUE(entries[2]["separator"]);
  EXPECT_TRUE(entries[8]["separator"]);
  EXPECT_FALSE(entries[4]["enabled"]);
  EXPECT_FALSE(entries[6]["enabled"]);
  EXPECT_FALSE(entries[9]["enabled"]);
  EXPECT_TRUE(entries[5]["checkable"]);
  EXPECT_FALSE(entries[5]["checked"]);
  EXPECT_EQ(tray.icon()->toolTip().toStdString(), "Mirl");
  EXPECT_FALSE(tray.icon()->icon().isNull());
  EXPECT_TRUE(tray.icon()->isVisible());
  EXPECT_TRUE(shell.has_tray_icon("mirl"));
  EXPECT_FALSE(shell.has_tray_icon("other"));
}

TEST_F(QtTrayTest, ThreeThreadsThatNeedYouReachTheItemAndTheTooltipFromAnotherThread) {
  QtTray& tray = built();
  // Three of the four threads need the user. The refresh is made on another thread, and the new
  // text appears only after the main loop has turned, so the test waits for it.
  app.state<Server>().threads.set(
      {{"a", "needs_you"}, {"b", "needs_you"}, {"c", "needs_you"}, {"d", "idle"}});
  std::thread([this] { refresh_tray(app); }).join();
  ASSERT_TRUE(wait_until([&] { return text_of(tray.item("needs")) == "3 things need you"; }))
      << text_of(tray.item("needs"));
  EXPECT_EQ(tray.icon()->toolTip().toStdString(), "Mirl: 3 things need you");

  // Clearing the threads must bring back "Nothing needs you" and the plain tooltip.
  app.state<Server>().threads.set({});
  std::thread([this] { refresh_tray(app); }).join();
  ASSERT_TRUE(wait_until([&] { return text_of(tray.item("needs")) == "Nothing needs you"; }));
  EXPECT_EQ(tray.icon()->toolTip().toStdString(), "Mirl");
}

TEST_F(QtTrayTest, ItemTextsAreShownAsWrittenWithoutAccelerators) {
  QtTray& tray = built();
  // In a QAction's text, "&" marks a keyboard accelerator, so the action stores it doubled. The
  // menu's JSON reports the text as written.
  show_in_tray(app, TrayShown{.lending = "Not lent", .needs = 0, .stop = "Q&A call"});
  EXPECT_EQ(tray.menu_json()["entries"][6]["text"], "Stop: Q&A call");
  EXPECT_TRUE(tray.item("screen-stop")->isEnabled());
  EXPECT_EQ(tray.item("screen-stop")->text().toStdString(), "Stop: Q&&A call");
}

TEST_F(QtTrayTest, ChoosingAnItemRunsItsHandlerOnce) {
  std::vector<std::string> chosen;
  auto picture = tray_icon_image(false);
  ASSERT_TRUE(picture);
  // The spec has a plain item, a separator and a checkable item. Its handler records each chosen
  // id.
  ASSERT_TRUE(shell.build_tray(TraySpec{
      .id = "mirl",
      .picture = *picture,
      .tooltip = "Mirl",
      .menu = {{.id = "one", .text = "One"},
               {.kind = TrayMenuEntry::Kind::separator},
               {.kind = TrayMenuEntry::Kind::check, .id = "two", .text = "Two"}},
      .menu_on_left_click = false,
      .on_menu_event = [&chosen](std::string_view id) { chosen.emplace_back(id); },
  }));
  QtTray& tray = *shell.tray();
  // Triggering an action runs the handler once per item, and it also toggles the check item on.
  tray.item("one")->trigger();
  tray.item("two")->trigger();
  EXPECT_EQ(chosen, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(tray.item("two")->isChecked());
  ASSERT_TRUE(shell.set_tray_item_checked("two", false));
  EXPECT_FALSE(tray.item("two")->isChecked());
  // An unknown id returns false, and while a tray exists a second build_tray is refused.
  EXPECT_FALSE(shell.set_tray_item_text("missing", "x"));
  EXPECT_FALSE(shell.build_tray(TraySpec{.id = "again", .picture = *picture}));
}

TEST_F(QtTrayTest, ItemIdsMustBeUniqueAndThePictureNotEmpty) {
  auto picture = tray_icon_image(false);
  ASSERT_TRUE(picture);
  // Two items with the same id must make the build fail.
  auto twice =
      QtTray::build(TraySpec{.id = "mirl",
                             .picture = *picture,
                             .menu = {{.id = "one", .text = "A"}, {.id = "one", .text = "B"}}});
  EXPECT_FALSE(twice);
  auto empty = QtTray::build(TraySpec{.id = "mirl", .picture = {}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the tray picture is empty");
}

// Without an XEmbed tray the icon reports Qt's activations (a StatusNotifierItem host's).
TEST_F(QtTrayTest, ActivationsOfAnIconWithoutItsOwnWindowBecomeClicks) {
  // With an XEmbed tray running, the icon's own window handles clicks, so this path is skipped.
  if (embedded_icon() != nullptr) GTEST_SKIP() << "an XEmbed tray is running";
  std::vector<TrayIconEvent> events;
  auto picture = tray_icon_image(false);
  ASSERT_TRUE(shell.build_tray(TraySpec{
      .id = "mirl",
      .picture = *picture,
      .on_icon_event = [&events](const TrayIconEvent& event) { events.push_back(event); },
  }));
  auto* icon = shell.tray()->icon();
  // The signals are emitted directly. Trigger becomes a left-button click, Context a right-button
  // one, and DoubleClick a double click.
  emit icon->activated(QSystemTrayIcon::Trigger);
  emit icon->activated(QSystemTrayIcon::Context);
  emit icon->activated(QSystemTrayIcon::DoubleClick);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, TrayIconEvent::Kind::click);
  EXPECT_EQ(events[0].button, TrayIconEvent::Button::left);
  EXPECT_EQ(events[0].state, TrayIconEvent::ButtonState::up);
  EXPECT_EQ(events[1].button, TrayIconEvent::Button::right);
  EXPECT_EQ(events[2].kind, TrayIconEvent::Kind::double_click);
}

// An XEmbed tray host, started for one test and stopped with it.
struct Trayer {
  // The tray host runs as a child process for one test. The destructor kills it and waits up to 5
  // s.
  QProcess process;
  Trayer() {
    process.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                             "--height", "32", "--SetDockType", "false", "--expand", "true"});
  }
  ~Trayer() {
    process.kill();
    process.waitForFinished(5000);
  }
};

TEST_F(QtTrayTest, InARealTrayPressAndReleaseAreTwoEventsAndOnlyTheRightButtonOpensTheMenu) {
  Trayer trayer;
  ASSERT_TRUE(trayer.process.waitForStarted(5000)) << "trayer did not start";
  // The tray only becomes available once the host has claimed it, so the test waits.
  ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 15s));
  EXPECT_TRUE(shell.tray_available());

  std::vector<TrayIconEvent> events;
  auto picture = tray_icon_image(false);
  ASSERT_TRUE(shell.build_tray(TraySpec{
      .id = "mirl",
      .picture = *picture,
      .menu = {{.id = "open", .text = "Open Mirl"}},
      .menu_on_left_click = false,
      .on_icon_event = [&events](const TrayIconEvent& event) { events.push_back(event); },
  }));
  // The icon's own window appears only after the host has embedded it.
  ASSERT_TRUE(wait_until([] { return embedded_icon() != nullptr; }, 15s));
  QWidget* icon = embedded_icon();
  // (4, 4) lies inside the icon, and the global position comes from mapToGlobal.
  const QPointF inside(4, 4);
  QMouseEvent press(QEvent::MouseButtonPress, inside, icon->mapToGlobal(inside), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(icon, &press);
  // The press must produce exactly one event, a left button down, with no second event from Qt's
  // activation.
  ASSERT_EQ(events.size(), 1u) << "Qt's own activation on the press must not count";
  EXPECT_EQ(events[0].button, TrayIconEvent::Button::left);
  EXPECT_EQ(events[0].state, TrayIconEvent::ButtonState::down);

  QMouseEvent release(QEvent::MouseButtonRelease, inside, icon->mapToGlobal(inside), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(icon, &release);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, TrayIconEvent::Kind::click);
  EXPECT_EQ(events[1].state, TrayIconEvent::ButtonState::up);
  // The release adds the click. The menu must stay closed, because menu_on_left_click is false.
  EXPECT_FALSE(shell.tray()->menu()->isVisible()) << "the menu opened on a left click";

  QMouseEvent right(QEvent::MouseButtonPress, inside, icon->mapToGlobal(inside), Qt::RightButton,
                    Qt::RightButton, Qt::NoModifier);
  // A right press must open the menu. It is hidden again afterwards so the next check starts
  // closed.
  QApplication::sendEvent(icon, &right);
  EXPECT_TRUE(wait_until([&] { return shell.tray()->menu()->isVisible(); }, 5s))
      << "the menu did not open on a right click";
  shell.tray()->menu()->hide();

  // A quick second right click reaches Qt as a double click: it opens the menu all the same.
  QMouseEvent again(QEvent::MouseButtonDblClick, inside, icon->mapToGlobal(inside), Qt::RightButton,
                    Qt::RightButton, Qt::NoModifier);
  // A right-button double-click event must open the menu as well.
  QApplication::sendEvent(icon, &again);
  EXPECT_TRUE(wait_until([&] { return shell.tray()->menu()->isVisible(); }, 5s))
      << "the menu did not open on a quick second right click";
  shell.tray()->menu()->hide();
}

}  // namespace
}  // namespace mirl::qt
