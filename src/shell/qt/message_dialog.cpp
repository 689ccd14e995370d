/*
 * Builds a question box with a yes button (accept role, the default) and a no button (reject role,
 * the escape button), shows it without modality and reports the choice through its finished
 * signal. dialog_json describes an open box's buttons in screen coordinates.
 */
#include "shell/qt/message_dialog.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPoint>
#include <QPushButton>
#include <QString>
#include <memory>
#include <utility>

namespace mirl::qt {

QMessageBox* show_message_dialog(const MessageDialog& dialog,
                                 std::function<void(bool yes)> answer) {
  auto* box = new QMessageBox(QMessageBox::Question, QString::fromStdString(dialog.title),
                              QString::fromStdString(dialog.message), QMessageBox::NoButton);
  // Plain text: the message may carry a name that a page chose.
  box->setTextFormat(Qt::PlainText);
  QPushButton* yes =
      box->addButton(QString::fromStdString(dialog.yes_button), QMessageBox::AcceptRole);
  QPushButton* no =
      box->addButton(QString::fromStdString(dialog.no_button), QMessageBox::RejectRole);
  box->setDefaultButton(yes);
  box->setEscapeButton(no);
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Shared so that the one answer is taken out, whichever way the box ends.
  auto pending = std::make_shared<std::function<void(bool)>>(std::move(answer));
  // The result code is ignored: only a click on the yes button answers true, and every other
  // ending of the box answers false.
  QObject::connect(box, &QMessageBox::finished, box, [box, yes, pending](int) {
    // Exchanging leaves the holder empty, so a second finished signal calls nothing.
    auto call = std::exchange(*pending, nullptr);
    if (call) call(box->clickedButton() == yes);
  });
  // With no parent and no modality, raise and activate bring the box in front of the program's
  // windows.
  box->show();
  box->raise();
  box->activateWindow();
  return box;
}

nlohmann::json dialog_json(const QMessageBox& box) {
  auto buttons = nlohmann::json::array();
  for (QAbstractButton* button : box.buttons()) {
    // For an 80 by 30 button the local centre is (39, 14); mapping to global adds the button's
    // position on the screen.
    const QPoint centre = button->mapToGlobal(button->rect().center());
    buttons.push_back(
        {{"text", button->text().toStdString()}, {"x", centre.x()}, {"y", centre.y()}});
  }
  // The window value is the native window id.
  return {{"window", box.winId()},
          {"title", box.windowTitle().toStdString()},
          {"buttons", std::move(buttons)}};
}

}  // namespace mirl::qt
