#include "shell/qt/qt_shell.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "shell/gate.hpp"
#include "shell/page_api.hpp"
#include "shell/qt/cookie_mirror.hpp"
#include "shell/qt/exit_signals.hpp"
#include "shell/qt/folder_picker.hpp"
#include "shell/qt/message_dialog.hpp"
#include "shell/qt/notifications.hpp"
#include "shell/qt/page_scheme.hpp"
#include "shell/qt/tray.hpp"
#include "shell/qt/window.hpp"

namespace mirl::qt {
namespace {

std::string no_window(std::string_view label) { return "no window " + std::string(label); }

QIcon icon_from(const context::Image& image) {
  const auto needed = static_cast<std::size_t>(image.width) * image.height * 4;
  if (image.width <= 0 || image.height <= 0 || image.rgba.size() < needed) return {};
  QImage view(image.rgba.data(), image.width, image.height, image.width * 4,
              QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(view.copy()));
}

// Qt ends the process when it finds no display; say so as a start-up failure instead.
bool display_missing() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return !set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}

std::string to_std(const QByteArray& bytes) {
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::vector<Cookie> to_cookies(const std::vector<QNetworkCookie>& found) {
  std::vector<Cookie> cookies;
  cookies.reserve(found.size());
  for (const auto& cookie : found) {
    cookies.push_back(Cookie{
        .name = to_std(cookie.name()),
        .value = to_std(cookie.value()),
        .domain = cookie.domain().toStdString(),
        .path = cookie.path().toStdString(),
        .secure = cookie.isSecure(),
        .http_only = cookie.isHttpOnly(),
    });
  }
  return cookies;
}

// A page may hold this many listeners at once.
constexpr std::size_t MAX_PAGE_LISTENERS = 1024;

// The web channel's client script, a resource of the web channel library.
const std::string& channel_library() {
  static const std::string text = [] {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return std::string();
    return to_std(file.readAll());
  }();
  return text;
}

// Qt 6.4 sets a named profile up in its default folder (QtWebEngine/<name> in the
// application's data location) before it can be told another one, and writes preferences
// there as it moves on. The folders made for that are removed while still empty, before the
// move, so the write finds no folder and nothing is left behind.
QWebEngineProfile* new_profile_in(const QString& name, const QString& folder) {
  const QString engine_default = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                 QStringLiteral("/QtWebEngine/") + name;
  QStringList missing;  // deepest first
  for (QString path = engine_default; !path.isEmpty() && !QFileInfo::exists(path);) {
    missing.append(path);
    const QString parent = QFileInfo(path).path();
    if (parent == path) break;
    path = parent;
  }
  auto* profile = new QWebEngineProfile(name);
  if (profile->persistentStoragePath() == engine_default) {
    for (const auto& path : missing) {
      if (!QDir().rmdir(path)) break;
    }
  }
  profile->setPersistentStoragePath(folder);
  return profile;
}

const context::EmbeddedAssets& no_assets() {
  static const context::EmbeddedAssets empty;
  return empty;
}

}  // namespace

QtShell::QtShell(std::string identifier) : QtShell(std::move(identifier), nullptr) {}

QtShell::QtShell(std::string identifier, std::unique_ptr<QApplication> owned_app)
    : owned_app_(std::move(owned_app)),
      identifier_(std::move(identifier)),
      page_scheme_(std::make_unique<PageSchemeHandler>(no_assets())),
      access_list_(context::page_access_list()),
      context_(std::make_unique<QObject>()) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // Without a run-event handler nobody can refuse, and the program did not end when its
    // last window closed before there were handlers: keep it so.
    QObject::connect(app, &QGuiApplication::lastWindowClosed, context_.get(), [this] {
      if (handlers_.run_event && !exit_refused(std::nullopt)) QCoreApplication::exit(0);
    });
    QObject::connect(app, &QCoreApplication::aboutToQuit, context_.get(), [this] { loop_ended(); });
  }
}

QtShell::~QtShell() {
  drop_dialogs();
  context_.reset();
  if (instance_server_) instance_server_->close();
  for (auto& [label, window] : windows_) {
    if (window) {
      window->forget_owner();
      delete window.data();
    }
  }
  windows_.clear();
  window_cookies_.clear();
  // Windows closed or destroyed in the loop's last turn are still waiting to be deleted;
  // their pages must go before their profile and the web engine do.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  mirrors_.clear();
  page_scheme_->uninstall();
  delete kept_profile_;
  // Only now: a copy started meanwhile waits until the profiles are written and closed.
  release_guard();
}

void QtShell::set_handlers(ShellHandlers handlers) { handlers_ = std::move(handlers); }

void QtShell::serve_pages(const context::EmbeddedAssets& assets) {
  page_scheme_->set_assets(assets);
}

void QtShell::use_profile(QWebEngineProfile* profile) {
  // Before any page: the mirror must see every cookie the pages set.
  mirror_for(profile);
  page_scheme_->install_on(profile);
}

void QtShell::prepare_page(QWebEnginePage& page, const std::string& label) {
  new PageBridge(&page, label, [this](PageBridge& bridge, PageBridge::Call call) {
    page_call(bridge, std::move(call));
  });
  QWebEngineScript script;
  script.setName(QStringLiteral("page-api"));
  script.setSourceCode(QString::fromStdString(page_api_script(label, channel_library())));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page.scripts().insert(script);
}

void QtShell::page_call(PageBridge& bridge, PageBridge::Call call) {
  // Any thread may answer; the answer reaches only the document that asked.
  auto target = std::make_shared<QPointer<PageBridge>>(&bridge);
  auto reply = [target, document = bridge.document(),
                id = call.id](std::expected<nlohmann::json, std::string> result) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [target, document, id, result = std::move(result)] {
          if (PageBridge* bridge = target->data()) bridge->answer(document, id, result);
        },
        Qt::QueuedConnection);
  };
  // The view's address now, whatever the page says of itself.
  const auto address = bridge.page()->url().toString(QUrl::FullyEncoded).toStdString();
  auto decision = gate_call(access_list_, call.name, bridge.label(), is_local_page(address));
  if (decision.route == GateDecision::Route::refused) {
    reply(std::unexpected(decision.refusal));
    return;
  }
  auto args = read_call_arguments(call.name, call.args);
  if (!args) {
    reply(std::unexpected(args.error()));
    return;
  }
  if (decision.route == GateDecision::Route::shell_operation) {
    run_operation(bridge, call.name, *args, reply);
    return;
  }
  auto invoke = handlers_.invoke;  // a copy: the handler may replace the handlers
  run_own_command(invoke, CommandCall{.name = std::move(call.name),
                                      .args = std::move(*args),
                                      .bytes_payload = call.bytes,
                                      .window_label = bridge.label(),
                                      .reply = std::move(reply)});
}

void QtShell::run_operation(
    PageBridge& bridge, const std::string& name, const nlohmann::json& args,
    const std::function<void(std::expected<nlohmann::json, std::string>)>& reply) {
  if (name == LISTEN_OPERATION) {
    const auto event = args.is_object() ? args.find("event") : args.end();
    if (!args.is_object() || event == args.end() || !event->is_string()) {
      reply(std::unexpected(missing_key(name, "event")));
      return;
    }
    if (bridge.listener_count() >= MAX_PAGE_LISTENERS) {
      reply(std::unexpected(std::string("This page has too many listeners")));
      return;
    }
    // A window listener hears only events sent to its own window, whatever it names.
    const auto target = args.find("target");
    const bool window_only = target != args.end() && !target->is_null();
    reply(bridge.add_listener(event->get<std::string>(), window_only));
  } else if (name == UNLISTEN_OPERATION) {
    const auto id = args.is_object() ? args.find("id") : args.end();
    if (!args.is_object() || id == args.end() || !id->is_number_unsigned()) {
      reply(std::unexpected(missing_key(name, "id")));
      return;
    }
    bridge.remove_listener(id->get<std::uint64_t>());
    reply(nullptr);
  } else if (name == CLOSE_OPERATION) {
    reply(nullptr);
    // After the reply has gone out; as the close button would, so the handler may refuse.
    QMetaObject::invokeMethod(
        context_.get(), [this, label = bridge.label()] { (void)close_window(label); },
        Qt::QueuedConnection);
  } else {
    reply(std::unexpected(command_not_found(name)));
  }
}

CookieMirror* QtShell::mirror_for(QWebEngineProfile* profile) {
  for (const auto& mirror : mirrors_) {
    if (mirror->profile() == profile) return mirror.get();
  }
  return mirrors_.emplace_back(std::make_unique<CookieMirror>(profile)).get();
}

std::expected<QWebEngineProfile*, std::string> QtShell::kept_profile() {
  if (kept_profile_ != nullptr) return kept_profile_;
  auto data = data_dir();
  if (!data) return std::unexpected("there is no folder to keep the web view's data in");
  const auto folder = QString::fromStdString((*data / "webview").string());
  kept_profile_ = new_profile_in(QStringLiteral("main"), folder);
  kept_profile_->setCachePath(folder + QStringLiteral("/cache"));
  // Session cookies too: the user stays signed in across starts, as in any desktop app.
  kept_profile_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  use_profile(kept_profile_);
  return kept_profile_;
}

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

std::expected<std::vector<Cookie>, std::string> QtShell::cookies_for_url(std::string_view label,
                                                                         std::string_view url) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                    QUrl::StrictMode);
  auto jar = window_cookies_.find(label);
  if (!jar) return std::unexpected(no_window(label));
  if (!parsed.isValid() || parsed.host().isEmpty()) {
    return std::unexpected("the address " + std::string(url) + " is not valid");
  }
  return to_cookies(cookies_for_request(jar->cookies(), parsed, QDateTime::currentDateTimeUtc()));
}

std::expected<std::vector<Cookie>, std::string> QtShell::all_cookies(std::string_view label) {
  auto jar = window_cookies_.find(label);
  if (!jar) return std::unexpected(no_window(label));
  return to_cookies(jar->cookies());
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

std::expected<void, std::string> QtShell::show_notification(std::string_view title,
                                                            std::string_view body) {
  return show_desktop_notification(title, body);
}

std::expected<void, std::string> QtShell::build_tray(const TraySpec& spec) {
  if (tray_) return std::unexpected(std::string("the tray icon exists"));
  auto built = QtTray::build(spec);
  if (!built) return std::unexpected(built.error());
  tray_ = std::move(*built);
  return {};
}

bool QtShell::has_tray_icon(std::string_view id) const { return tray_ && tray_->id() == id; }

bool QtShell::tray_available() const { return QtTray::available(); }

std::expected<void, std::string> QtShell::set_tray_item_text(std::string_view item_id,
                                                             std::string_view text) {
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

bool QtShell::on_main_thread() const {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void QtShell::pick_folder(std::string_view title, const std::filesystem::path& start,
                          std::function<void(FolderAnswer)> done) {
  qt::show_folder_picker(title, start, std::move(done));
}

void QtShell::show_message_dialog(const MessageDialog& dialog,
                                  std::function<void(bool yes)> answer) {
  std::erase_if(dialogs_, [](const QPointer<QMessageBox>& box) { return box.isNull(); });
  QMessageBox* box = qt::show_message_dialog(dialog, std::move(answer));
  dialogs_.emplace_back(box);
  if (on_dialog_shown_) {
    // Once laid out, so that the buttons have their places.
    QTimer::singleShot(0, box, [this, box] { on_dialog_shown_(dialog_json(*box)); });
  }
}

void QtShell::drop_dialogs() {
  for (auto& box : std::exchange(dialogs_, {})) delete box.data();
}

void QtShell::post_to_main(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn)] {
        try {
          fn();
        } catch (const std::exception& e) {
          platform::log_line("main thread", std::string("a task failed: ") + e.what());
        }
      },
      Qt::QueuedConnection);
}

std::optional<std::filesystem::path> QtShell::resource_dir() const {
  const auto dir = QCoreApplication::applicationDirPath();
  if (dir.isEmpty()) return std::nullopt;
  return std::filesystem::path(dir.toStdString());
}

std::optional<std::filesystem::path> QtShell::config_dir() const {
  return platform::config_dir_for(platform::this_platform(), platform::environment_variable,
                                  identifier_);
}

std::optional<std::filesystem::path> QtShell::data_dir() const {
  return platform::data_dir_for(platform::this_platform(), platform::environment_variable,
                                identifier_);
}

bool QtShell::exit_refused(std::optional<int> code) {
  auto handler = handlers_.run_event;  // a copy: the handler may replace the handlers
  return handler && handler(RunEvent{RunEvent::Kind::exit_requested, code});
}

void QtShell::exit(int code) {
  // Queued, so that it also holds when asked from another thread or before the loop runs.
  QMetaObject::invokeMethod(
      context_.get(),
      [this, code] {
        if (!exit_refused(code)) QCoreApplication::exit(code);
      },
      Qt::QueuedConnection);
}

void QtShell::restart() {
  QMetaObject::invokeMethod(
      context_.get(),
      [this] {
        if (exit_refused(0)) return;
        // The new copy starts once the exit handler has stopped this one's children.
        restart_pending_ = true;
        QCoreApplication::exit(0);
      },
      Qt::QueuedConnection);
}

void QtShell::loop_ended() {
  if (std::exchange(exit_delivered_, true)) return;
  // A start from now on can't be shown by this copy: it waits for the lock and runs itself.
  if (instance_server_) instance_server_->close();
  drop_dialogs();
  if (auto handler = handlers_.run_event) handler(RunEvent{RunEvent::Kind::exit, std::nullopt});
  if (!std::exchange(restart_pending_, false)) return;
  // The new copy waits for this one's lock, which goes when this copy has ended.
  auto args = QCoreApplication::arguments();
  if (!args.isEmpty()) args.removeFirst();
  if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), args)) {
    platform::log_line("updates", "Mirl couldn't start itself again");
  }
}

int QtShell::run(std::function<void()> on_loop_start) {
  QTimer::singleShot(0, QCoreApplication::instance(), [this, start = std::move(on_loop_start)] {
    if (start) start();
    loop_started_ = true;
    for (auto& [args, cwd] : std::exchange(held_starts_, {})) {
      if (on_second_instance_) on_second_instance_(std::move(args), std::move(cwd));
    }
  });
  // The session's end and `kill` take the tray's way out: children stopped, cookies written.
  if (auto installed = ExitSignals::install([this] { exit(0); })) {
    exit_signals_ = std::move(*installed);
  } else {
    platform::log_line("stop", installed.error());
  }
  const int code = QCoreApplication::exec();
  loop_ended();
  return code;
}

std::expected<void, std::string> QtShell::guard_instance(InstanceLock lock,
                                                         const std::filesystem::path& socket,
                                                         SecondInstanceHandler handler) {
  on_second_instance_ = std::move(handler);
  lock_.emplace(std::move(lock));
  instance_server_ = std::make_unique<InstanceServer>(
      socket, [this](std::vector<std::string> args, std::string cwd) {
        second_start(std::move(args), std::move(cwd));
      });
  return instance_server_->listen();
}

void QtShell::second_start(std::vector<std::string> args, std::string cwd) {
  if (!loop_started_) {
    held_starts_.emplace_back(std::move(args), std::move(cwd));
    return;
  }
  if (on_second_instance_) on_second_instance_(std::move(args), std::move(cwd));
}

void QtShell::release_guard() {
  if (instance_server_) instance_server_->close();
  instance_server_.reset();
  if (lock_) lock_->release();
  lock_.reset();
}

QWidget* QtShell::window_widget(std::string_view label) const { return find(label); }

QWebEngineView* QtShell::web_view(std::string_view label) const {
  auto* window = find(label);
  return window ? window->view() : nullptr;
}

std::expected<std::variant<std::unique_ptr<QtShell>, HandedOver>, std::string> build_shell(
    int& argc, char** argv, ShellSetup setup) {
  auto paths = guard_paths(setup.identifier);
  if (!paths) return std::unexpected(paths.error());

  HandOver message;
  for (int i = 0; i < argc; ++i) message.args.emplace_back(argv[i]);
  std::error_code error;
  message.cwd = std::filesystem::current_path(error).string();

  auto claimed = claim_instance(*paths, message);
  if (!claimed) return std::unexpected(claimed.error());
  if (auto* handed = std::get_if<HandedOverTo>(&*claimed)) {
    if (!handed->answered) {
      platform::log_line("single instance", "Mirl is running but did not answer: " + handed->note);
    }
    return HandedOver{handed->answered};
  }
  auto& guard = std::get<Claimed>(*claimed);

  if (display_missing()) return std::unexpected("there is no display to show windows on");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  register_page_scheme();
  // Only the application name: a display name would be appended to every window title.
  QCoreApplication::setApplicationName(QString::fromStdString(setup.product_name));
  auto app = std::make_unique<QApplication>(argc, argv);
  app->setQuitOnLastWindowClosed(false);
  if (setup.default_window_icon) {
    QApplication::setWindowIcon(icon_from(*setup.default_window_icon));
  }

  auto shell = std::make_unique<QtShell>(setup.identifier, std::move(app));
  if (setup.assets != nullptr) shell->serve_pages(*setup.assets);
  auto listening = shell->guard_instance(std::move(guard.lock), guard.paths.socket,
                                         std::move(setup.on_second_instance));
  if (!listening) return std::unexpected(listening.error());
  return shell;
}

}  // namespace mirl::qt
