#pragma once
// The Shell port on Qt 6: windows with web views, the main thread's event loop, the
// folders, exit and restart; plus the single-instance guard that build_shell sets up.
// Its parts are defined by facility: qt_shell.cpp (the shell's and the process's life),
// qt_shell_windows.cpp, qt_shell_pages.cpp, qt_shell_profiles.cpp (and cookies) and
// qt_shell_tray_dialogs.cpp.

#include <QPointer>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/access_list.hpp"
#include "context/app_config.hpp"
#include "shell/qt/cookie_mirror.hpp"
#include "shell/qt/page_bridge.hpp"
#include "shell/qt/single_instance.hpp"
#include "shell/shell.hpp"

class QApplication;
class QWidget;
class QWebEngineView;
class QWebEngineProfile;
class QWebEnginePage;
class QWebEngineNewWindowRequest;
class QMessageBox;

namespace mirl::qt {

class ShellWindow;
class QtTray;
class PageSchemeHandler;
class ExitSignals;

using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct ShellSetup {
  std::string identifier;    // keys the single-instance guard and the folders
  std::string product_name;  // the application's name
  std::optional<context::Image> default_window_icon;
  SecondInstanceHandler on_second_instance;         // called on the main thread
  const context::EmbeddedAssets* assets = nullptr;  // the built-in pages; outlive the shell
};

// The failure of a call that names a window the shell doesn't have.
std::string no_window(std::string_view label);

class QtShell final : public Shell {
 public:
  // Works with the QApplication that exists; owns it when handed one (build_shell does).
  explicit QtShell(std::string identifier);
  QtShell(std::string identifier, std::unique_ptr<QApplication> owned_app);
  ~QtShell() override;
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

  void set_handlers(ShellHandlers handlers) override;
  std::expected<void, std::string> build_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> close_window(std::string_view label) override;
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  std::expected<void, std::string> eval_script(std::string_view label,
                                               std::string_view script) override;
  std::expected<void, std::string> navigate_window(std::string_view label,
                                                   std::string_view url) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           std::string_view payload_json) override;
  // Any thread; they never wait for the main thread. The cookies kept on disk from an
  // earlier run come from the engine's database, as it was written when that run ended (see
  // CookieMirror).
  std::expected<std::vector<Cookie>, std::string> cookies_for_url(std::string_view label,
                                                                  std::string_view url) override;
  std::expected<std::vector<Cookie>, std::string> all_cookies(std::string_view label) override;
  std::optional<Monitor> primary_monitor() const override;
  std::expected<void, std::string> show_notification(std::string_view title,
                                                     std::string_view body) override;
  std::expected<void, std::string> build_tray(const TraySpec& spec) override;
  bool has_tray_icon(std::string_view id) const override;
  bool tray_available() const override;
  std::expected<void, std::string> set_tray_item_text(std::string_view item_id,
                                                      std::string_view text) override;
  std::expected<void, std::string> set_tray_item_enabled(std::string_view item_id,
                                                         bool enabled) override;
  std::expected<void, std::string> set_tray_item_checked(std::string_view item_id,
                                                         bool checked) override;
  std::expected<void, std::string> set_tray_picture(std::string_view id,
                                                    const context::Image& picture) override;
  // The desktop's tray shows no title next to the icon: accepted and dropped.
  std::expected<void, std::string> set_tray_title(std::string_view id,
                                                  std::optional<std::string_view> title) override;
  std::expected<void, std::string> set_tray_tooltip(std::string_view id,
                                                    std::string_view tooltip) override;
  void pick_folder(std::string_view title, const std::filesystem::path& start,
                   std::function<void(FolderAnswer)> done) override;
  void show_message_dialog(const MessageDialog& dialog,
                           std::function<void(bool yes)> answer) override;
  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> config_dir() const override;
  std::optional<std::filesystem::path> data_dir() const override;
  void exit(int code) override;
  void restart() override;

  // Runs the event loop until exit; on_loop_start runs once on the main thread as the loop
  // starts, before any second start is handled. The exit run event is delivered before it
  // returns, with every window still there. Returns the exit code.
  int run(std::function<void()> on_loop_start);

  // Serves the built-in pages from that table (it must outlive the shell); until then the
  // program's scheme answers every address with not found.
  void serve_pages(const context::EmbeddedAssets& assets);

  // Holds the guard for the life of the shell and hands second starts to the handler.
  std::expected<void, std::string> guard_instance(InstanceLock lock,
                                                  const std::filesystem::path& socket,
                                                  SecondInstanceHandler handler);

  // Called with each message dialog as it is shown (for test probes).
  void on_dialog_shown(std::function<void(const nlohmann::json& dialog)> fn) {
    on_dialog_shown_ = std::move(fn);
  }

  QWidget* window_widget(std::string_view label) const;
  QWebEngineView* web_view(std::string_view label) const;
  QtTray* tray() const { return tray_.get(); }

 private:
  // Windows (qt_shell_windows.cpp).
  ShellWindow* find(std::string_view label) const;
  std::expected<ShellWindow*, std::string> require(std::string_view label) const;
  std::expected<void, std::string> with_window(std::string_view label,
                                               const std::function<void(ShellWindow*)>& fn) const;
  void open_popup(const std::string& opener,
                  const std::function<std::optional<std::string>(const PopupRequest&)>& on_popup,
                  QWebEngineNewWindowRequest& request);

  // The built-in pages' calls (qt_shell_pages.cpp).
  void prepare_page(QWebEnginePage& page, const std::string& label);
  void page_call(PageBridge& bridge, PageBridge::Call call);
  void run_operation(PageBridge& bridge, const std::string& name, const nlohmann::json& args,
                     const std::function<void(std::expected<nlohmann::json, std::string>)>& reply);

  // Profiles and cookies (qt_shell_profiles.cpp).
  void use_profile(QWebEngineProfile* profile);
  std::expected<QWebEngineProfile*, std::string> kept_profile();
  CookieMirror* mirror_for(QWebEngineProfile* profile);

  // Dialogs (qt_shell_tray_dialogs.cpp).
  void drop_dialogs();

  // The loop's end and second starts (qt_shell.cpp).
  bool exit_refused(std::optional<int> code);
  void loop_ended();
  void second_start(std::vector<std::string> args, std::string cwd);
  void release_guard();

  std::unique_ptr<QApplication> owned_app_;
  std::string identifier_;
  std::map<std::string, QPointer<ShellWindow>, std::less<>> windows_;
  QWebEngineProfile* kept_profile_ = nullptr;           // made on first use; outlives every page
  std::vector<std::unique_ptr<CookieMirror>> mirrors_;  // one per profile in use
  WindowCookies window_cookies_;  // each window's cookies, for readers on any thread
  std::unique_ptr<PageSchemeHandler> page_scheme_;  // on every profile in use
  context::PageAccessList access_list_;

  ShellHandlers handlers_;
  // Receives the application's signals and the queued exit requests; they end with it.
  std::unique_ptr<QObject> context_;
  std::unique_ptr<ExitSignals> exit_signals_;  // while the loop runs and after
  bool exit_delivered_ = false;
  bool restart_pending_ = false;

  std::optional<InstanceLock> lock_;
  std::unique_ptr<InstanceServer> instance_server_;
  SecondInstanceHandler on_second_instance_;
  bool loop_started_ = false;
  std::vector<std::pair<std::vector<std::string>, std::string>> held_starts_;
  std::unique_ptr<QtTray> tray_;
  // Dialogs still open: dropped unanswered when the loop ends, so no one waits on them.
  std::vector<QPointer<QMessageBox>> dialogs_;
  std::function<void(const nlohmann::json&)> on_dialog_shown_;
};

// Another copy runs: it got this start's arguments (exit with 0), or it neither answered nor
// ended in time, and this start did nothing (exit with 1).
struct HandedOver {
  bool answered = true;
};

// The guard first (a second copy ends here, having touched nothing), then the application
// object and the guard's listener. A failure is the text after "Mirl couldn't start: ".
std::expected<std::variant<std::unique_ptr<QtShell>, HandedOver>, std::string> build_shell(
    int& argc, char** argv, ShellSetup setup);

}  // namespace mirl::qt
