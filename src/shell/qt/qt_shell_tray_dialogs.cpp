// What the shell shows outside its windows: the tray icon and its menu, desktop
// notifications, the folder picker and message dialogs.

#include <QMessageBox>
#include <QTimer>

#include "shell/qt/folder_picker.hpp"
#include "shell/qt/message_dialog.hpp"
#include "shell/qt/notifications.hpp"
#include "shell/qt/qt_shell.hpp"
#include "shell/qt/tray.hpp"

namespace mirl::qt {

// The shell's identifier goes with each notification, alongside its title and body; any failure
// comes back as the helper reports it.
std::expected<void, std::string> QtShell::show_notification(std::string_view title,
                                                            std::string_view body) {
  return show_desktop_notification(identifier_, title, body);
}

// Only one tray icon per shell: a second call fails and leaves the first as it is. On a failed
// build tray_ stays empty, so a later call may try again.
std::expected<void, std::string> QtShell::build_tray(const TraySpec& spec) {
  if (tray_) return std::unexpected(std::string("the tray icon exists"));
  auto built = QtTray::build(spec);
  if (!built) return std::unexpected(built.error());
  tray_ = std::move(*built);
  return {};
}

// False when there is no tray; otherwise it compares the id with the single icon's.
bool QtShell::has_tray_icon(std::string_view id) const { return tray_ && tray_->id() == id; }

bool QtShell::tray_available() const { return QtTray::available(); }

std::expected<void, std::string> QtShell::set_tray_item_text(std::string_view item_id,
                                                             std::string_view text) {
  // The item setters check only that a tray exists, not which icon it is; an unknown item id is
  // left for the tray to refuse.
  if (!tray_) return std::unexpected(std::string("no tray icon"));
  return tray_->set_item_text(item_id, text);
}

std::expected<void, std::string> QtShell::set_tray_item_enabled(std::string_view item_id,
                                                                bool enabled) {
  if (!tray_) return std::unexpected(std::string("no tray icon"));
  return tray_->set_item_enabled(item_id, enabled);
}

std::expected<void, std::string> QtShell::set_tray_item_checked(std::string_view item_id,
                                                                bool checked) {
  if (!tray_) return std::unexpected(std::string("no tray icon"));
  return tray_->set_item_checked(item_id, checked);
}

std::expected<void, std::string> QtShell::set_tray_picture(std::string_view id,
                                                           const context::Image& picture) {
  // The picture, title and tooltip calls name the icon, so a wrong id fails with that id in the
  // message.
  if (!has_tray_icon(id)) return std::unexpected("no tray icon " + std::string(id));
  return tray_->set_picture(picture);
}

std::expected<void, std::string> QtShell::set_tray_title(std::string_view id,
                                                         std::optional<std::string_view>) {
  if (!has_tray_icon(id)) return std::unexpected("no tray icon " + std::string(id));
  return {};
}

std::expected<void, std::string> QtShell::set_tray_tooltip(std::string_view id,
                                                           std::string_view tooltip) {
  if (!has_tray_icon(id)) return std::unexpected("no tray icon " + std::string(id));
  return tray_->set_tooltip(tooltip);
}

void QtShell::pick_folder(std::string_view title, const std::filesystem::path& start,
                          std::function<void(FolderAnswer)> done) {
  qt::show_folder_picker(title, start, std::move(done));
}

void QtShell::show_message_dialog(const MessageDialog& dialog,
                                  std::function<void(bool yes)> answer) {
  // Closed boxes have turned null in their QPointers; pruning them here keeps the list from
  // growing with every dialog shown.
  std::erase_if(dialogs_, [](const QPointer<QMessageBox>& box) { return box.isNull(); });
  QMessageBox* box = qt::show_message_dialog(dialog, std::move(answer));
  dialogs_.emplace_back(box);
  // The timer is tied to the box, so it never fires for a box deleted before the loop reaches it.
  if (on_dialog_shown_) {
    // Once laid out, so that the buttons have their places.
    QTimer::singleShot(0, box, [this, box] { on_dialog_shown_(dialog_json(*box)); });
  }
}

void QtShell::drop_dialogs() {
  // std::exchange empties the list first, so dialogs_ never holds a deleted box; boxes already
  // closed give null, and deleting null does nothing.
  for (auto& box : std::exchange(dialogs_, {})) delete box.data();
}

}  // namespace mirl::qt
