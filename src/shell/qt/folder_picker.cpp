/*
 * Opens a directory chooser and returns at once; the choice reaches `done` later through the
 * dialog's finished signal. The callback is moved into a shared holder so the connected lambda can
 * take it out, leaving it empty for any later signal.
 */
#include "shell/qt/folder_picker.hpp"

#include <QFileDialog>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>

namespace mirl::qt {

void show_folder_picker(std::string_view title, const std::filesystem::path& start,
                        std::function<void(Shell::FolderAnswer)> done) {
  auto* dialog = new QFileDialog(nullptr, QString::fromUtf8(title.data(), qsizetype(title.size())),
                                 QString::fromStdString(start.string()));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // finished fires once for accept and reject alike; the answer is given exactly once.
  auto answer = std::make_shared<std::function<void(Shell::FolderAnswer)>>(std::move(done));
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
    if (!*answer) return;
    auto reply = std::exchange(*answer, nullptr);
    // Anything but acceptance, cancel or Escape alike, answers with an empty optional rather than
    // an error.
    if (result != QDialog::Accepted) return reply(std::optional<std::filesystem::path>());
    const QList<QUrl> urls = dialog->selectedUrls();
    if (urls.isEmpty()) return reply(std::optional<std::filesystem::path>());
    const QUrl& url = urls.front();
    // A chosen URL with a non-file scheme becomes an error text, so the caller can tell it apart
    // from a cancel.
    if (!url.isLocalFile())
      return reply(std::unexpected("Not a local folder: " + url.toString().toStdString()));
    // The path is built from the UTF-8 bytes of the local file name.
    const QByteArray local = url.toLocalFile().toUtf8();
    reply(std::optional(std::filesystem::path(std::string(local.constData(), local.size()))));
  });
  dialog->open();
}

}  // namespace mirl::qt
