/*
 * Builds a tray icon and its menu on QSystemTrayIcon from a TraySpec, and turns Qt's signals and
 * raw mouse events into TrayIconEvent reports and menu-item callbacks. build makes the menu first
 * and indexes each non-separator entry by id in items_. It then makes the icon and installs the
 * tray as an application-wide event filter. Pointer events reach report by two paths: the
 * activated signal when no XEmbed icon window exists, and eventFilter when one does, so each click
 * is reported once. The item setters look actions up by id and fail with a text when none matches.
 */
#include "shell/qt/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace mirl::qt {
namespace {

// The XEmbed icon's own window; a StatusNotifierItem host has none in this process.
constexpr const char* XEMBED_ICON_CLASS = "QSystemTrayIconSys";

QString to_qt(std::string_view text) {
  // The explicit length lets a string_view that does not end in a NUL convert correctly.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// An item's text as written: "&" would mark a keyboard accelerator.
QString item_text(std::string_view text) {
  // Every "&" is doubled so Qt shows it as written, for example "Save & quit" becomes "Save &&
  // quit"; menu_json undoes this.
  return to_qt(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

std::expected<QIcon, std::string> icon_from(const context::Image& picture) {
  // Four bytes per pixel, computed in size_t; for example a 16x16 picture needs 1024 bytes.
  const auto needed = static_cast<std::size_t>(picture.width) * picture.height * 4;
  // Non-positive sizes and short buffers fail; a longer buffer is accepted and its extra bytes are
  // ignored.
  if (picture.width <= 0 || picture.height <= 0 || picture.rgba.size() < needed)
    return std::unexpected(std::string("the tray picture is empty"));
  QImage view(picture.rgba.data(), picture.width, picture.height, picture.width * 4,
              QImage::Format_RGBA8888);
  // The QImage only wraps picture's bytes, so copy() gives the pixmap its own data that outlives
  // picture.
  return QIcon(QPixmap::fromImage(view.copy()));
}

// True when some top-level widget is the XEmbed icon's window; under a StatusNotifierItem host
// none exists.
bool xembed_icon_exists() {
  const auto widgets = QApplication::topLevelWidgets();
  return std::any_of(widgets.begin(), widgets.end(),
                     [](const QWidget* widget) { return widget->inherits(XEMBED_ICON_CLASS); });
}

// Any other button yields none, and eventFilter then drops the event.
std::optional<TrayIconEvent::Button> button_of(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return TrayIconEvent::Button::left;
    case Qt::RightButton:
      return TrayIconEvent::Button::right;
    case Qt::MiddleButton:
      return TrayIconEvent::Button::middle;
    default:
      return std::nullopt;
  }
}

}  // namespace

QtTray::QtTray(const TraySpec& spec)
    : id_(spec.id),
      menu_on_left_click_(spec.menu_on_left_click),
      on_menu_event_(spec.on_menu_event),
      on_icon_event_(spec.on_icon_event) {}

QtTray::~QtTray() {
  // The filter is removed first so no event reaches the tray while it is being destroyed; at
  // program end the application may already be gone.
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
  icon_.reset();  // before its menu
}

bool QtTray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

std::expected<std::unique_ptr<QtTray>, std::string> QtTray::build(const TraySpec& spec) {
  // The menu and icon are widgets, so a plain QCoreApplication is not enough.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr)
    return std::unexpected(std::string("the tray needs the application object"));
  // The picture is checked before anything is built, so a bad picture leaves nothing behind.
  auto picture = icon_from(spec.picture);
  if (!picture) return std::unexpected(picture.error());

  std::unique_ptr<QtTray> tray(new QtTray(spec));
  tray->menu_ = std::make_unique<QMenu>();
  for (const auto& entry : spec.menu) {
    if (entry.kind == TrayMenuEntry::Kind::separator) {
      tray->menu_->addSeparator();
      continue;
    }
    // The first empty or repeated id aborts the whole build, and the unique_ptr frees the partial
    // tray; separators take no id.
    if (entry.id.empty() || tray->items_.contains(entry.id))
      return std::unexpected("the tray item id \"" + entry.id + "\" is empty or taken");
    auto* action = tray->menu_->addAction(item_text(entry.text));
    action->setEnabled(entry.enabled);
    if (entry.kind == TrayMenuEntry::Kind::check) {
      action->setCheckable(true);
      action->setChecked(entry.checked);
    }
    // The tray is the connection's context, so the connection ends with it; the handler is copied
    // before the call so that it stays alive even if it destroys the tray.
    QObject::connect(action, &QAction::triggered, tray.get(), [self = tray.get(), id = entry.id] {
      if (auto handler = self->on_menu_event_) handler(id);
    });
    // A QPointer turns null if the action is deleted, so item returns null instead of a dangling
    // pointer.
    tray->items_.emplace(entry.id, action);
  }

  tray->icon_ = std::make_unique<QSystemTrayIcon>(*picture);
  tray->icon_->setToolTip(to_qt(spec.tooltip));
  // menu_ keeps ownership of the menu; the icon only uses it.
  tray->icon_->setContextMenu(tray->menu_.get());
  // An XEmbed icon reports a left click on the press; its own window's events tell the
  // press from the release, so activations count only for an icon without that window.
  QObject::connect(tray->icon_.get(), &QSystemTrayIcon::activated, tray.get(),
                   [self = tray.get()](QSystemTrayIcon::ActivationReason reason) {
                     if (xembed_icon_exists()) return;
                     using Kind = TrayIconEvent::Kind;
                     using Button = TrayIconEvent::Button;
                     // Reports from this path keep the default state up, so a Trigger can open the
                     // menu in report.
                     switch (reason) {
                       case QSystemTrayIcon::Trigger:
                         self->report({.kind = Kind::click, .button = Button::left});
                         break;
                       case QSystemTrayIcon::DoubleClick:
                         self->report({.kind = Kind::double_click, .button = Button::left});
                         break;
                       case QSystemTrayIcon::MiddleClick:
                         self->report({.kind = Kind::click, .button = Button::middle});
                         break;
                       case QSystemTrayIcon::Context:
                         self->report({.kind = Kind::click, .button = Button::right});
                         break;
                       default:
                         break;
                     }
                   });
  // The filter sees the events of every object in the application, which is how eventFilter
  // reaches both the XEmbed window and the menu.
  QCoreApplication::instance()->installEventFilter(tray.get());
  tray->icon_->show();
  return tray;
}

bool QtTray::eventFilter(QObject* watched, QEvent* event) {
  using Kind = TrayIconEvent::Kind;
  using State = TrayIconEvent::ButtonState;
  const auto type = event->type();
  // The callback waits one loop turn and checks that the menu is still visible, so a menu that
  // closed at once calls nothing.
  if (watched == menu_.get() && type == QEvent::Show) {
    // Once the entries are placed.
    QTimer::singleShot(0, this, [this] {
      if (on_menu_shown_ && menu_->isVisible()) on_menu_shown_();
    });
    return false;
  }
  const bool mouse = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                     type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;
  const bool hover = type == QEvent::Enter || type == QEvent::Leave;
  // Other event types and other objects pass untouched; this filter never consumes an event.
  if ((!mouse && !hover) || !watched->inherits(XEMBED_ICON_CLASS)) return false;
  if (hover) {
    report({.kind = type == QEvent::Enter ? Kind::enter : Kind::leave});
    return false;
  }
  auto* mouse_event = static_cast<QMouseEvent*>(event);
  if (type == QEvent::MouseMove) {
    report({.kind = Kind::move});
    return false;
  }
  auto button = button_of(mouse_event->button());
  if (!button) return false;
  if (type == QEvent::MouseButtonDblClick) {
    // Qt opens the menu on a right press only; a second right click soon after the first
    // comes as a double click and would open nothing.
    if (*button == TrayIconEvent::Button::right && !menu_->isVisible())
      menu_->popup(mouse_event->globalPosition().toPoint());
    report({.kind = Kind::double_click, .button = *button});
  } else {
    // A left press followed by a release gives two reports, down then up, and only the up one
    // opens the menu in report.
    report({.kind = Kind::click,
            .button = *button,
            .state = type == QEvent::MouseButtonPress ? State::down : State::up});
  }
  return false;
}

void QtTray::report(const TrayIconEvent& event) {
  // Only a left click's release opens the menu, at the cursor; double clicks and presses never do.
  if (menu_on_left_click_ && event.kind == TrayIconEvent::Kind::click &&
      event.button == TrayIconEvent::Button::left && event.state == TrayIconEvent::ButtonState::up)
    menu_->popup(QCursor::pos());
  // Copied before the call, like the menu handler.
  if (auto handler = on_icon_event_) handler(event);
}

void QtTray::on_menu_shown(std::function<void()> fn) { on_menu_shown_ = std::move(fn); }

// Lists every action, separators included, with its centre in screen coordinates; the text has its
// "&&" turned back into "&".
nlohmann::json QtTray::menu_json() const {
  auto entries = nlohmann::json::array();
  for (QAction* action : menu_->actions()) {
    const QRect place = menu_->actionGeometry(action);
    const QPoint centre = menu_->mapToGlobal(place.center());
    entries.push_back({
        {"text", action->text().replace(QLatin1String("&&"), QLatin1String("&")).toStdString()},
        {"separator", action->isSeparator()},
        {"enabled", action->isEnabled()},
        {"checkable", action->isCheckable()},
        {"checked", action->isChecked()},
        {"x", centre.x()},
        {"y", centre.y()},
    });
  }
  return {{"window", menu_->winId()}, {"entries", std::move(entries)}};
}

std::string QtTray::tooltip() const { return icon_->toolTip().toStdString(); }

QAction* QtTray::item(std::string_view item_id) const {
  auto found = items_.find(item_id);
  // An unknown id and a deleted action both give null.
  return found == items_.end() ? nullptr : found->second.data();
}

std::expected<void, std::string> QtTray::set_item_text(std::string_view item_id,
                                                       std::string_view text) {
  auto* action = item(item_id);
  if (action == nullptr) return std::unexpected("no tray item " + std::string(item_id));
  // Escaped as in build, so the new text shows its "&" as written.
  action->setText(item_text(text));
  return {};
}

std::expected<void, std::string> QtTray::set_item_enabled(std::string_view item_id, bool enabled) {
  auto* action = item(item_id);
  if (action == nullptr) return std::unexpected("no tray item " + std::string(item_id));
  action->setEnabled(enabled);
  return {};
}

std::expected<void, std::string> QtTray::set_item_checked(std::string_view item_id, bool checked) {
  auto* action = item(item_id);
  if (action == nullptr) return std::unexpected("no tray item " + std::string(item_id));
  // Qt ignores this for an action that is not checkable, so a plain item stays unchecked.
  action->setChecked(checked);
  return {};
}

std::expected<void, std::string> QtTray::set_picture(const context::Image& picture) {
  // A bad picture fails and leaves the current icon unchanged.
  auto icon = icon_from(picture);
  if (!icon) return std::unexpected(icon.error());
  icon_->setIcon(*icon);
  return {};
}

std::expected<void, std::string> QtTray::set_tooltip(std::string_view tooltip) {
  // Never fails; the expected only matches the other setters.
  icon_->setToolTip(to_qt(tooltip));
  return {};
}

}  // namespace mirl::qt
