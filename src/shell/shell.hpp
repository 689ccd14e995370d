#pragma once
// The Shell port: everything the program asks of the web-view shell. The Qt adapter
// (shell/qt) implements it for the program, FakeShell (tests/support) for the tests.
// Window operations are called on the main thread only; other threads use post_to_main.

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_config.hpp"
#include "platform/system.hpp"

namespace mirl {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// A cookie of a window's web view, as the shell reports it.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // a Domain cookie's with its leading "."; a host-only cookie's host
  std::string path;
  bool secure = false;
  bool http_only = false;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// The primary monitor as the system reports it: its top-left corner in window coordinates,
// its size in physical pixels and its scale factor (physical pixels per logical one).
struct Monitor {
  Point position;
  Size size;
  double scale_factor = 1.0;
};

// A page's window.open, as the shell hands it to the window's pop-up handler.
struct PopupRequest {
  std::string url;
  std::optional<Size> size;  // none when the page asked for no size
  std::optional<Point> position;
};

// How a window is built; the label names it for every later operation.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  bool centered = true;
  bool resizable = true;
  bool minimizable = true;
  bool visible = true;
  // Runs before the page's own scripts on every page of the top frame.
  std::string init_script;
  // Keeps cookies and storage on disk across starts (window main: the user stays signed in).
  bool persistent_profile = false;
  // Placed here instead of centred.
  std::optional<Point> position;
  bool maximizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Hidden from screen captures where the system can (not on Linux).
  bool content_protected = false;
  // Title bar, border and shadow; without them the page is all there is of the window.
  bool decorations = true;
  // Where the page draws nothing, the window and its web view show what lies behind.
  bool transparent = false;
  // Takes the focus when it is first shown.
  bool focus = true;
  // Set when the window is a pop-up of the window with this label: it shares that window's
  // web-view profile and the page that asked gets it as its handle; `url` is then unused.
  std::string opener;

  // Handlers, called on the main thread. Before every top-frame navigation: false cancels it.
  std::function<bool(std::string_view url)> navigation_filter;
  // Every pop-up request of the page: the label of a window the handler built with this
  // window as its opener, or none to refuse.
  std::function<std::optional<std::string>(const PopupRequest& request)> on_popup;
  // Top-frame page loads: started (false) or finished (true).
  std::function<void(std::string_view url, bool finished)> on_page_load;
};

// What happens to the event loop, as the run-event handler sees it.
struct RunEvent {
  enum class Kind { exit_requested, exit };
  Kind kind;
  std::optional<int> code;  // of an exit request: none when the last window closed
};

// A page's call of one of the program's own commands, after the gate let it through.
struct CommandCall {
  std::string name;
  nlohmann::json args;         // normally an object
  bool bytes_payload = false;  // the page sent raw bytes instead of JSON
  std::string window_label;
  // Answers the call once, from any thread: a JSON value, or the failure text.
  std::function<void(std::expected<nlohmann::json, std::string>)> reply;
};

// One entry of the tray icon's menu; items are found by id for every later change.
struct TrayMenuEntry {
  enum class Kind { item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;  // of a check item
};

// What the pointer did on the tray icon.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { down, up };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState state = ButtonState::up;
};

// The tray icon as it is built; the handlers are called on the main thread.
struct TraySpec {
  std::string id;
  context::Image picture;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = true;
  std::function<void(std::string_view item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
};

// A message dialog with two buttons: the affirmative one and the other.
struct MessageDialog {
  std::string title;
  std::string message;
  std::string yes_button;
  std::string no_button;
};

// The program's answers to the shell's events; all are called on the main thread.
struct ShellHandlers {
  // A close request of a window (its close button, the system's close command, close_window):
  // true refuses it.
  std::function<bool(std::string_view label)> close_requested;
  // An exit request or the exit itself: true refuses an exit request.
  std::function<bool(const RunEvent& event)> run_event;
  // A command call of a local page: false when no command has that name.
  std::function<bool(CommandCall call)> invoke;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual void set_handlers(ShellHandlers handlers) = 0;

  // Windows, found by label. A failure carries the shell's text.
  virtual std::expected<void, std::string> build_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  // Asks the window to close, as its close button would.
  virtual std::expected<void, std::string> close_window(std::string_view label) = 0;
  // Removes the window at once, without asking.
  virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;

  // Runs script in the window's top frame.
  virtual std::expected<void, std::string> eval_script(std::string_view label,
                                                       std::string_view script) = 0;
  // Loads url in the window's top frame; the window's navigation filter still decides.
  virtual std::expected<void, std::string> navigate_window(std::string_view label,
                                                           std::string_view url) = 0;
  // Sends an event with a JSON payload to the page of the window with that label.
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   std::string_view payload_json) = 0;

  // The cookies of the window's web view that a request to url would carry, and all of them.
  // Unlike the other window operations, any thread may ask, and the answer never waits for
  // the main thread: signed-in requests and the live connection's retries read them.
  virtual std::expected<std::vector<Cookie>, std::string> cookies_for_url(std::string_view label,
                                                                          std::string_view url) = 0;
  virtual std::expected<std::vector<Cookie>, std::string> all_cookies(std::string_view label) = 0;

  // Opens a web or mail link with the desktop's default handler; failures are only logged.
  virtual void open_link(std::string_view link) { platform::open_link(link); }

  // None when the system names no primary monitor. Main thread only.
  virtual std::optional<Monitor> primary_monitor() const = 0;

  // A desktop notification.
  virtual std::expected<void, std::string> show_notification(std::string_view title,
                                                             std::string_view body) = 0;

  // The tray icon with its menu, one per process; main thread only, like the windows.
  virtual std::expected<void, std::string> build_tray(const TraySpec& spec) = 0;
  virtual bool has_tray_icon(std::string_view id) const = 0;
  // False when the desktop has no tray to show the icon in.
  virtual bool tray_available() const = 0;
  virtual std::expected<void, std::string> set_tray_item_text(std::string_view item_id,
                                                              std::string_view text) = 0;
  virtual std::expected<void, std::string> set_tray_item_enabled(std::string_view item_id,
                                                                 bool enabled) = 0;
  virtual std::expected<void, std::string> set_tray_item_checked(std::string_view item_id,
                                                                 bool checked) = 0;
  virtual std::expected<void, std::string> set_tray_picture(std::string_view id,
                                                            const context::Image& picture) = 0;
  // None clears the title.
  virtual std::expected<void, std::string> set_tray_title(
      std::string_view id, std::optional<std::string_view> title) = 0;
  virtual std::expected<void, std::string> set_tray_tooltip(std::string_view id,
                                                            std::string_view tooltip) = 0;

  // What the folder picker answers: the chosen folder, none when the user cancelled, or the
  // text of an answer that is no local path.
  using FolderAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;
  // Shows the system's folder picker and returns at once; done runs on the main thread when
  // the user closes it. Main thread only.
  virtual void pick_folder(std::string_view title, const std::filesystem::path& start,
                           std::function<void(FolderAnswer)> done) = 0;

  // Shows the dialog and returns at once; main thread only. `answer` gets true for the
  // affirmative button and false for any other way out. A dialog that goes unanswered (the
  // program ends) drops `answer` uncalled.
  virtual void show_message_dialog(const MessageDialog& dialog,
                                   std::function<void(bool yes)> answer) = 0;

  // Runs fn on the main thread; callable from any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // The folder of the executable, and the per-application configuration and data folders.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  virtual std::optional<std::filesystem::path> config_dir() const = 0;
  virtual std::optional<std::filesystem::path> data_dir() const = 0;

  // Asks to end the event loop with that exit code (the run-event handler may refuse);
  // restart starts the program anew, then exits.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

}  // namespace mirl
