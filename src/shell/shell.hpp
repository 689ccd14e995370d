#pragma once
// The Shell port: everything the program asks of the web-view shell. The Qt adapter
// (shell/qt) implements it for the program, FakeShell (tests/support) for the tests.
// Window operations are called on the main thread only; other threads use post_to_main.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
  std::string domain;  // empty for a host-only cookie
  std::string path;
  bool secure = false;
  bool http_only = false;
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
};

class Shell {
 public:
  virtual ~Shell() = default;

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
  // Sends an event with a JSON payload to the page of the window with that label.
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   std::string_view payload_json) = 0;

  // Runs fn on the main thread; callable from any thread.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // The folder of the executable, and the per-application configuration and data folders.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  virtual std::optional<std::filesystem::path> config_dir() const = 0;
  virtual std::optional<std::filesystem::path> data_dir() const = 0;

  // Ends the event loop with that exit code; restart starts the program anew, then exits.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

}  // namespace mirl
