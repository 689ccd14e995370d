// The folder picker of the Qt shell: a real dialog that leaves the event loop running.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <filesystem>
#include <optional>

#include "qt_support.hpp"
#include "shell/qt/qt_shell.hpp"
#include "temp_dir.hpp"

namespace mirl::qt {
namespace {

using test_support::wait_until;

// Returns the first visible top-level file dialog, or null once the picker has closed.
QFileDialog* open_picker() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(widget);
    if (dialog && dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// Each test has its own temporary folder, which the picker opens in. answers counts callbacks, to
// catch a second reply.
class QtFolderPickerTest : public ::testing::Test {
 protected:
  QtShell shell{"com.lumerhoft.mirl.test"};
  testing::TempDir dir;
  std::optional<Shell::FolderAnswer> answer;
  int answers = 0;

  void pick() {
    shell.pick_folder("Choose a folder to lend to Mirl", dir.path(), [this](Shell::FolderAnswer a) {
      answer = std::move(a);
      ++answers;
    });
  }
};

TEST_F(QtFolderPickerTest, ShowsTheDialogAndAnswersTheChosenFolderLater) {
  // The space and the non-ASCII letter check that the path survives the round trip through
  // QString.
  const auto chosen = dir.path() / "Projects ü";
  std::filesystem::create_directories(chosen);
  pick();
  EXPECT_FALSE(answer);  // returned before the user chose
  QFileDialog* dialog = nullptr;
  // The dialog may appear only on a later turn of the event loop, so it is polled.
  ASSERT_TRUE(wait_until([&] { return (dialog = open_picker()) != nullptr; }));
  EXPECT_EQ(dialog->windowTitle(), "Choose a folder to lend to Mirl");
  EXPECT_EQ(QDir(dialog->directory()).absolutePath().toStdString(), dir.path().string());

  // The loop keeps running while the dialog is open.
  bool ran = false;
  // A posted task running while the dialog is open shows the picker did not block the main loop.
  shell.post_to_main([&ran] { ran = true; });
  ASSERT_TRUE(wait_until([&] { return ran; }));
  EXPECT_FALSE(answer);

  // As a user would: the path typed into the name field, then Enter.
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  // The field is found only in Qt's widget-based dialog, so a native dialog fails here.
  ASSERT_NE(name, nullptr);
  name->setText(QString::fromStdString(chosen.string()));
  // Both press and release are sent, as a real keystroke would send them.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(name, &press);
  QApplication::sendEvent(name, &release);
  ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
  // The answer converts to true when the pick did not fail. Its value is the chosen path, which is
  // empty on cancel.
  ASSERT_TRUE(*answer);
  EXPECT_EQ(answer->value(), chosen);
  EXPECT_EQ(answers, 1);
}

TEST_F(QtFolderPickerTest, CancelAnswersNothingChosen) {
  pick();
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(wait_until([&] { return (dialog = open_picker()) != nullptr; }));
  // reject() acts as the Cancel button.
  dialog->reject();
  ASSERT_TRUE(wait_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer);
  EXPECT_FALSE(answer->value().has_value());
  // After the answer, the dialog must also be gone from the screen.
  EXPECT_TRUE(wait_until([] { return open_picker() == nullptr; }));
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace mirl::qt
