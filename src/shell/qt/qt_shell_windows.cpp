// Windows and what runs in them: built, found and changed by label; the pop-ups their pages
// open; scripts, addresses and events sent to their pages; the monitor they are placed on.

#include <QGuiApplication>
#include <QScreen>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <cmath>
#include <nlohmann/json.hpp>

#include "context/access_list.hpp"
#include "shell/gate.hpp"
#include "shell/qt/page_bridge.hpp"
#include "shell/qt/qt_shell.hpp"
#include "shell/qt/window.hpp"

namespace mirl::qt {

std::string no_window(std::string_view label) { return "no window " + std::string(label); }

ShellWindow* QtShell::find(std::string_view label) const {
  auto found = windows_.find(label);
  if (found == windows_.end() || !found->second) return nullptr;
  return found->second.data();
}

std::expected<ShellWindow*, std::string> QtShell::require(std::string_view label) const {
  if (auto* window = find(label)) return window;
  return std::unexpected(no_window(label));
}

std::expected<void, std::string> QtShell::with_window(
    std::string_view label, const std::function<void(ShellWindow*)>& fn) const {
  auto* window = find(label);
  if (window == nullptr) return std::unexpected(no_window(label));
  fn(window);
  return {};
}

std::expected<void, std::string> QtShell::build_window(const WindowSpec& spec) {
  if (find(spec.label)) {
    return std::unexpected("a window labelled " + spec.label + " already exists");
  }
  QWebEngineProfile* profile = nullptr;
  if (!spec.opener.empty()) {
    // A pop-up's page takes over the one its opener's engine made, which needs the same profile.
    auto* opener = find(spec.opener);
    if (opener == nullptr) return std::unexpected(no_window(spec.opener));
    profile = opener->view()->page()->profile();
  } else if (spec.persistent_profile) {
    auto kept = kept_profile();
    if (!kept) return std::unexpected(kept.error());
    profile = *kept;
  } else {
    use_profile(QWebEngineProfile::defaultProfile());
  }
  auto refuse_close = [this](const ShellWindow& window) {
    auto ask = handlers_.close_requested;  // a copy: the handler may replace the handlers
    return ask && ask(window.label());
  };
  // Only the windows of built-in pages that the access list knows get the page bridge: any
  // other page could reach it, and every message it sent would be read before being refused.
  std::function<void(QWebEnginePage&)> prepare;
  if (spec.opener.empty() && is_local_page(spec.url) &&
      context::grants_window(access_list_, spec.label)) {
    prepare = [this, &spec](QWebEnginePage& page) { prepare_page(page, spec.label); };
  }
  auto* window = new ShellWindow(
      spec, profile, refuse_close,
      [this](ShellWindow& gone) {
        auto found = windows_.find(gone.label());
        if (found != windows_.end() && found->second == &gone) {
          windows_.erase(found);
          window_cookies_.detach(gone.label());
        }
      },
      prepare);
  windows_.insert_or_assign(spec.label, QPointer<ShellWindow>(window));
  window_cookies_.attach(spec.label, mirror_for(window->view()->page()->profile())->jar());
  QObject::connect(
      window->view()->page(), &QWebEnginePage::newWindowRequested, window,
      [this, label = spec.label, on_popup = spec.on_popup](QWebEngineNewWindowRequest& request) {
        open_popup(label, on_popup, request);
      });
  return {};
}

void QtShell::open_popup(
    const std::string& opener,
    const std::function<std::optional<std::string>(const PopupRequest&)>& on_popup,
    QWebEngineNewWindowRequest& request) {
  // Left unopened, the request is refused. Qt 6.4 has already handed the page a window
  // object by then; it reads closed soon after.
  if (!on_popup) return;
  PopupRequest popup{.url = request.requestedUrl().toString(QUrl::FullyEncoded).toStdString()};
  const QRect geometry = request.requestedGeometry();
  // The engine gives 0 for every value the page left out.
  if (geometry.width() > 0 && geometry.height() > 0) {
    popup.size = Size{geometry.width(), geometry.height()};
  }
  if (geometry.x() != 0 || geometry.y() != 0) popup.position = Point{geometry.x(), geometry.y()};
  auto handler = on_popup;  // a copy: the handler may replace the opener's window
  const auto label = handler(popup);
  if (!label) return;
  auto* window = find(*label);
  if (window == nullptr || window->opener() != opener) return;
  request.openIn(window->view()->page());
}

bool QtShell::has_window(std::string_view label) const { return find(label) != nullptr; }

std::expected<void, std::string> QtShell::show_window(std::string_view label) {
  return with_window(label, [](ShellWindow* window) {
    window->show();
    window->raise();
  });
}

std::expected<void, std::string> QtShell::unminimize_window(std::string_view label) {
  return with_window(label, [](ShellWindow* window) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  });
}

std::expected<void, std::string> QtShell::focus_window(std::string_view label) {
  return with_window(label, [](ShellWindow* window) {
    window->raise();
    window->activateWindow();
  });
}

std::expected<void, std::string> QtShell::hide_window(std::string_view label) {
  return with_window(label, [](ShellWindow* window) { window->hide(); });
}

std::expected<void, std::string> QtShell::close_window(std::string_view label) {
  return with_window(label, [](ShellWindow* window) { window->close(); });
}

std::expected<void, std::string> QtShell::destroy_window(std::string_view label) {
  auto window = require(label);
  if (!window) return std::unexpected(window.error());
  windows_.erase(windows_.find(label));
  window_cookies_.detach(label);
  (*window)->forget_owner();
  (*window)->hide();
  // Deleted on the loop's next turn: the call may come from one of the window's own signals.
  (*window)->deleteLater();
  return {};
}

std::expected<void, std::string> QtShell::eval_script(std::string_view label,
                                                      std::string_view script) {
  return with_window(label, [script](ShellWindow* window) {
    window->view()->page()->runJavaScript(
        QString::fromUtf8(script.data(), static_cast<qsizetype>(script.size())));
  });
}

std::expected<void, std::string> QtShell::navigate_window(std::string_view label,
                                                          std::string_view url) {
  const QUrl target(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
  if (!target.isValid()) return std::unexpected("not a valid address: " + std::string(url));
  return with_window(label, [&target](ShellWindow* window) { window->view()->load(target); });
}

std::expected<void, std::string> QtShell::emit_to(std::string_view label, std::string_view event,
                                                  std::string_view payload_json) {
  // The payload goes into a script: only a JSON value, written anew, may reach it.
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) {
    return std::unexpected("the payload of event " + std::string(event) + " is not JSON");
  }
  if (find(label) == nullptr) return std::unexpected(no_window(label));
  const auto replace = nlohmann::json::error_handler_t::replace;
  const auto script =
      QString::fromStdString("window.__SHELL_INTERNAL__ && window.__SHELL_INTERNAL__.emit(" +
                             nlohmann::json(event).dump(-1, ' ', false, replace) + ", " +
                             payload.dump(-1, ' ', false, replace) + ", " +
                             nlohmann::json(label).dump(-1, ' ', false, replace) + ")");
  // The window it is sent to, and every page that listens to all windows for it; a page
  // without the bridge has no listeners.
  for (const auto& [other, window] : windows_) {
    if (!window) continue;
    auto* bridge = window->view()->page()->findChild<PageBridge*>();
    if (bridge != nullptr && (other == label || bridge->listens_to_every_window(event))) {
      window->view()->page()->runJavaScript(script);
    }
  }
  return {};
}

std::optional<Monitor> QtShell::primary_monitor() const {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  const QRect area = screen->geometry();
  const double scale = screen->devicePixelRatio();
  if (area.isEmpty() || !(scale > 0)) return std::nullopt;
  // Qt keeps each screen's top-left corner unscaled; its extent is in logical pixels.
  return Monitor{.position = {area.x(), area.y()},
                 .size = {static_cast<int>(std::lround(area.width() * scale)),
                          static_cast<int>(std::lround(area.height() * scale))},
                 .scale_factor = scale};
}

QWidget* QtShell::window_widget(std::string_view label) const { return find(label); }

QWebEngineView* QtShell::web_view(std::string_view label) const {
  auto* window = find(label);
  return window ? window->view() : nullptr;
}

}  // namespace mirl::qt
