#pragma once
// A Shell that records every call and keeps windows as plain records, so tests can check
// what the program asked for and play the user (close a window, run what was posted).

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace mirl::runtime {
class Runtime;
}

namespace mirl::testing {

struct FakeWindow {
  WindowSpec spec;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  std::vector<std::string> scripts;      // every script run in the window, in order
  std::vector<std::string> navigations;  // every address it was sent to that its filter let in
  std::vector<std::pair<std::string, std::string>> events;  // (event, payload JSON)
};

// The tray icon as the program last set it; the menu's entries keep their changes.
struct FakeTray {
  std::string id;
  context::Image picture;
  std::string tooltip;
  std::optional<std::string> title;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = true;
};

class FakeShell : public Shell {
 public:
  // Folders under root: resource/, config/, data/. Without a root there are none.
  explicit FakeShell(std::optional<std::filesystem::path> root = std::nullopt);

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
  std::expected<std::vector<Cookie>, std::string> cookies_for_url(std::string_view label,
                                                                  std::string_view url) override;
  std::expected<std::vector<Cookie>, std::string> all_cookies(std::string_view label) override;
  std::optional<Monitor> primary_monitor() const override;
  std::expected<void, std::string> show_notification(std::string_view title,
                                                     std::string_view body) override;
  void open_link(std::string_view link) override;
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
  std::expected<void, std::string> set_tray_title(std::string_view id,
                                                  std::optional<std::string_view> title) override;
  std::expected<void, std::string> set_tray_tooltip(std::string_view id,
                                                    std::string_view tooltip) override;
  void pick_folder(std::string_view title, const std::filesystem::path& start,
                   std::function<void(FolderAnswer)> done) override;
  void show_message_dialog(const MessageDialog& dialog,
                           std::function<void(bool yes)> answer) override;
  void post_to_main(std::function<void()> fn) override;
  // The thread that made the shell plays the main thread.
  bool on_main_thread() const override;
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> config_dir() const override;
  std::optional<std::filesystem::path> data_dir() const override;
  void exit(int code) override;
  void restart() override;

  // Test side.
  // What the window's web view answers for any URL, and for all of its cookies.
  void set_cookies(std::string_view label, std::vector<Cookie> for_url, std::vector<Cookie> all);
  // Plays the user's close button: asks the close handler, closes unless refused.
  void user_closes(std::string_view label);
  // Plays the event loop: an exit request (refused or not), then the exit when it passes.
  bool request_exit(std::optional<int> code);
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::vector<std::string> opened_links() const;
  void fail_notifications(bool fail);
  std::optional<FakeWindow> window(std::string_view label) const;
  // Runs everything posted to the main thread so far (and what that posts); returns the count.
  int run_posted();
  // Every call made, as "operation label" lines, in order.
  std::vector<std::string> calls() const;
  std::optional<int> exit_code() const;
  int restarts() const;
  // What primary_monitor answers; a 1920 x 1080 monitor at scale 1 until set.
  void set_primary_monitor(std::optional<Monitor> monitor);
  // Makes the next build_window fail with that text.
  void fail_next_build(std::string text);

  // The message dialogs shown and not yet answered, oldest first.
  std::vector<MessageDialog> open_dialogs() const;
  // Plays the user answering the oldest open dialog; false when none is open.
  bool answer_dialog(bool yes);
  // The dialogs go without an answer, as when the program ends.
  void drop_dialogs();

  std::optional<FakeTray> tray() const;
  std::optional<TrayMenuEntry> tray_item(std::string_view id) const;
  // Plays the user choosing a menu entry: a disabled item or a separator does nothing, a
  // check item flips its mark before the handler runs, as a real menu does.
  void click_tray_item(std::string_view id);
  void tray_icon_event(const TrayIconEvent& event);
  void set_tray_available(bool available);
  void fail_next_tray_build(std::string text);
  // The desktop's tray dropped the icon: later lookups find none.
  void remove_tray_icon();

  // Plays the user at the folder picker: the next pickers take the queued answers in order
  // (answered through the main thread); a picker without one waits for answer_folder_picker.
  void queue_folder_answer(FolderAnswer answer);
  // Answers the oldest waiting picker; false when none waits.
  bool answer_folder_picker(FolderAnswer answer);
  // Every picker shown, as (title, start folder).
  std::vector<std::pair<std::string, std::filesystem::path>> folder_pickers() const;

 private:
  void record(std::string call);
  std::expected<void, std::string> with_window(std::string_view op, std::string_view label,
                                               std::function<void(FakeWindow&)> fn);
  std::expected<void, std::string> with_tray_item(std::string_view op, std::string_view item_id,
                                                  std::function<void(TrayMenuEntry&)> fn);
  std::expected<void, std::string> with_tray_icon(std::string_view op, std::string_view id,
                                                  std::function<void(FakeTray&)> fn);

  std::optional<std::filesystem::path> root_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> calls_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  std::optional<std::string> build_failure_;
  ShellHandlers handlers_;
  std::map<std::string, std::pair<std::vector<Cookie>, std::vector<Cookie>>, std::less<>> cookies_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  bool fail_notifications_ = false;
  std::optional<Monitor> primary_monitor_ = Monitor{.size = {1920, 1080}};
  std::vector<std::string> opened_links_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::optional<FakeTray> tray_;
  TraySpec tray_handlers_;
  bool tray_available_ = true;
  std::optional<std::string> tray_build_failure_;
  std::deque<FolderAnswer> folder_answers_;
  std::deque<std::function<void(FolderAnswer)>> waiting_pickers_;
  std::vector<std::pair<std::string, std::filesystem::path>> folder_pickers_;
  std::deque<std::pair<MessageDialog, std::function<void(bool)>>> dialogs_;
};

// Plays the main thread until destroyed or stopped: runs what the program posts to the shell.
class MainThreadPlayer {
 public:
  explicit MainThreadPlayer(FakeShell& shell);
  void stop() { thread_.request_stop(); }

 private:
  std::jthread thread_;
};

// Shuts the run time down while answering the main-thread jobs its tasks may wait on (a
// cookie query of the server connection, say).
void shutdown_answering_main(FakeShell& shell, runtime::Runtime& runtime);

}  // namespace mirl::testing
