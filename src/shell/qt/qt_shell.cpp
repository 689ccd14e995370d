// The shell's life and the process's: built after the single-instance guard, the event loop
// with its exit and restart, second starts handed over, tasks posted to the main thread and
// the program's folders.

#include "shell/qt/qt_shell.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QThread>
#include <QWebEngineProfile>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "shell/qt/cookie_mirror.hpp"
#include "shell/qt/exit_signals.hpp"
#include "shell/qt/page_scheme.hpp"
#include "shell/qt/tray.hpp"
#include "shell/qt/window.hpp"

namespace mirl::qt {
namespace {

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

bool QtShell::on_main_thread() const {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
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
  // The new copy waits for this process to end, then for the lock.
  auto args = QCoreApplication::arguments();
  if (!args.isEmpty()) args.removeFirst();
  if (!start_replacement(QCoreApplication::applicationFilePath(), args)) {
    platform::log_line("updates", "Mirl couldn't start itself again");
  }
}

int QtShell::run(std::function<void()> on_loop_start) {
  // The session's end and `kill` take the tray's way out: children stopped, cookies written.
  if (auto installed = ExitSignals::install([this] { exit(0); })) {
    exit_signals_ = std::move(*installed);
  } else {
    platform::log_line("stop", installed.error());
  }
  // The start runs as the loop starts, just before its first turn rather than inside it: a
  // page that a window begins to load from inside a turn of the loop takes the engine
  // measurably longer (about 40 ms to the first page), with the same work done.
  if (on_loop_start) on_loop_start();
  loop_started_ = true;
  for (auto& [args, cwd] : std::exchange(held_starts_, {})) {
    if (on_second_instance_) on_second_instance_(std::move(args), std::move(cwd));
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
