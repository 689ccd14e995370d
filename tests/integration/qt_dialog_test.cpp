// The two-button message dialog of the Qt shell: shown without blocking, answered by its
// buttons, and dropped unanswered when the shell goes.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qt_support.hpp"
#include "shell/qt/qt_shell.hpp"

namespace mirl::qt {
namespace {

using test_support::wait_until;

// The message holds markup on purpose, so the plain-text check below can tell whether the dialog
// read it as rich text.
const MessageDialog kDialog{
    .title = "Let Ada use this computer?",
    .message = "<b>Ada</b> will see this computer's screen.",
    .yes_button = "Allow",
    .no_button = "Not now",
};

// Returns the first visible top-level message box, or null. A hidden box left over from an earlier
// case is skipped.
QMessageBox* open_box() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->isVisible()) return box;
  }
  return nullptr;
}

// Matches the exact label, so null means no button carries that text.
QAbstractButton* button(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// Each test gets a fresh shell. answer keeps the latest reply and answers counts replies, so a
// callback that fires twice shows up as answers above one.
struct QtDialogTest : ::testing::Test {
  QtShell shell{"com.lumerhoft.mirl.test"};
  std::optional<bool> answer;
  int answers = 0;

  void show() {
    shell.show_message_dialog(kDialog, [this](bool yes) {
      answer = yes;
      ++answers;
    });
  }
};

TEST_F(QtDialogTest, ShowsTheTextsAndReturnsBeforeTheAnswer) {
  std::vector<nlohmann::json> shown;
  shell.on_dialog_shown([&shown](const nlohmann::json& dialog) { shown.push_back(dialog); });
  show();
  // show_message_dialog returns at once, and the reply comes only later through the callback.
  EXPECT_FALSE(answer) << "nothing waits for the user";
  QMessageBox* box = open_box();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->windowTitle().toStdString(), kDialog.title);
  EXPECT_EQ(box->text().toStdString(), kDialog.message);
  EXPECT_EQ(box->textFormat(), Qt::PlainText) << "a name is never read as markup";
  EXPECT_FALSE(box->isModal());
  ASSERT_TRUE(button(box, "Allow"));
  ASSERT_TRUE(button(box, "Not now"));
  // defaultButton gives a QPushButton*, and the cast lets it compare with the QAbstractButton*
  // found by label.
  EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), button(box, "Allow"));

  // The shown hook may run on a later turn of the loop, so it is polled rather than checked at
  // once.
  ASSERT_TRUE(wait_until([&] { return !shown.empty(); }));
  EXPECT_EQ(shown[0]["title"], kDialog.title);
  EXPECT_EQ(shown[0]["buttons"].size(), 2u);
  // Answering here closes the box, so it does not stay visible into the next test.
  button(box, "Not now")->click();
  ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
}

TEST_F(QtDialogTest, EachWayOutGivesOneAnswer) {
  struct Case {
    std::string how;
    bool expected;
  };
  // Escape is played by reject() and closing by close(). Every way out except Allow must answer
  // false.
  const Case cases[] = {{"Allow", true}, {"Not now", false}, {"Escape", false}, {"close", false}};
  for (const auto& c : cases) {
    // The fixture state is shared across the loop, so each case starts from no answer.
    answer.reset();
    answers = 0;
    show();
    QPointer<QMessageBox> box = open_box();
    ASSERT_TRUE(box) << c.how;
    if (c.how == "Escape") {
      box->reject();
    } else if (c.how == "close") {
      box->close();
    } else {
      button(box, QString::fromStdString(c.how))->click();
    }
    // The QPointer turns null once the box is deleted, so this waits for both the reply and the
    // box going away.
    ASSERT_TRUE(wait_until([&] { return answer.has_value() && box.isNull(); })) << c.how;
    EXPECT_EQ(*answer, c.expected) << c.how;
    EXPECT_EQ(answers, 1) << c.how;
  }
}

TEST(QtDialog, AnOpenDialogGoesUnansweredWithTheShell) {
  // Only the callback holds held, so an expired watch after the scope proves the callback itself
  // was destroyed.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool called = false;
  QPointer<QMessageBox> box;
  {
    QtShell shell{"com.lumerhoft.mirl.test"};
    shell.show_message_dialog(kDialog, [held = std::move(held), &called](bool) { called = true; });
    box = open_box();
    ASSERT_TRUE(box);
  }
  // The box goes with the shell rather than outliving it unanswered.
  EXPECT_TRUE(box.isNull());
  EXPECT_TRUE(watch.expired()) << "the answer is dropped, so a waiting task learns no answer comes";
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace mirl::qt
