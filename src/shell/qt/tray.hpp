#pragma once
// The tray icon and its menu on QSystemTrayIcon (an XEmbed tray or a StatusNotifierItem host).
// Such an icon has no title: the title is accepted and not shown.

#include <QObject>
#include <QPointer>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace mirl::qt {

class QtTray : public QObject {
 public:
  // Needs the QApplication; the icon is shown at once where the desktop has a tray.
  static std::expected<std::unique_ptr<QtTray>, std::string> build(const TraySpec& spec);
  ~QtTray() override;

  const std::string& id() const { return id_; }
  static bool available();

  std::expected<void, std::string> set_item_text(std::string_view item_id, std::string_view text);
  std::expected<void, std::string> set_item_enabled(std::string_view item_id, bool enabled);
  std::expected<void, std::string> set_item_checked(std::string_view item_id, bool checked);
  std::expected<void, std::string> set_picture(const context::Image& picture);
  std::expected<void, std::string> set_tooltip(std::string_view tooltip);

  QSystemTrayIcon* icon() const { return icon_.get(); }
  QMenu* menu() const { return menu_.get(); }
  // The item's action, or null.
  QAction* item(std::string_view item_id) const;
  // The menu as shown: its X window and each entry's text, states and place on the screen.
  nlohmann::json menu_json() const;
  // Called on the main thread each time the menu has opened.
  void on_menu_shown(std::function<void()> fn);
  std::string tooltip() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit QtTray(const TraySpec& spec);
  void report(const TrayIconEvent& event);

  std::string id_;
  bool menu_on_left_click_;
  std::function<void(std::string_view)> on_menu_event_;
  std::function<void(const TrayIconEvent&)> on_icon_event_;
  std::function<void()> on_menu_shown_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::map<std::string, QPointer<QAction>, std::less<>> items_;
};

}  // namespace mirl::qt
