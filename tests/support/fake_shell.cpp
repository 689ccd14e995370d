/*
 * Stands in for the desktop shell: windows kept by label, cookies, notifications, message dialogs,
 * one tray icon, folder pickers and work posted to the main thread, all guarded by one mutex_.
 * Nearly every operation first appends a line to calls_, so a test can check the order of calls
 * even when they fail. Handlers and callbacks (close and run-event handlers, dialog answers,
 * navigation filters, tray handlers, posted functions) are copied or moved out under the lock and
 * invoked after releasing it, so they may call back into the shell. post_to_main only queues; the
 * queue runs when run_posted is called, or steadily while a MainThreadPlayer lives. A folder
 * picker answers from a queued answer or waits for answer_folder_picker, and in both cases replies
 * through the posted queue.
 */
#include "fake_shell.hpp"

#include <algorithm>
#include <utility>

#include "runtime/runtime.hpp"

namespace mirl::testing {

// Without a root, the resource, config and data directory getters all return nothing.
FakeShell::FakeShell(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}

void FakeShell::set_handlers(ShellHandlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

std::expected<std::vector<Cookie>, std::string> FakeShell::cookies_for_url(std::string_view label,
                                                                           std::string_view url) {
  // Recorded before taking the lock, because record locks mutex_ itself and std::mutex can't be
  // locked twice by one thread.
  record("cookies " + std::string(label) + " " + std::string(url));
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected("no window " + std::string(label));
  auto found = cookies_.find(label);
  // A window that exists but had no cookies set gets an empty list, not an error.
  if (found == cookies_.end()) return std::vector<Cookie>{};
  // The first list of the pair is returned whatever the address is; the address only appears in
  // the recorded call.
  return found->second.first;
}

std::expected<std::vector<Cookie>, std::string> FakeShell::all_cookies(std::string_view label) {
  record("all cookies " + std::string(label));
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected("no window " + std::string(label));
  auto found = cookies_.find(label);
  if (found == cookies_.end()) return std::vector<Cookie>{};
  return found->second.second;
}

std::expected<void, std::string> FakeShell::show_notification(std::string_view title,
                                                              std::string_view body) {
  record("notify " + std::string(title));
  std::lock_guard lock(mutex_);
  // A failed notification is still recorded as a call but is not added to the list.
  if (fail_notifications_) return std::unexpected("no notification service");
  notifications_.emplace_back(title, body);
  return {};
}

std::optional<Monitor> FakeShell::primary_monitor() const {
  std::lock_guard lock(mutex_);
  return primary_monitor_;
}

void FakeShell::set_primary_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  primary_monitor_ = monitor;
}

void FakeShell::open_link(std::string_view link) {
  record("open " + std::string(link));
  std::lock_guard lock(mutex_);
  opened_links_.emplace_back(link);
}

std::vector<std::string> FakeShell::opened_links() const {
  std::lock_guard lock(mutex_);
  return opened_links_;
}

void FakeShell::set_cookies(std::string_view label, std::vector<Cookie> for_url,
                            std::vector<Cookie> all) {
  std::lock_guard lock(mutex_);
  // Replaces both lists for the label; the pair holds the for-address list first and the full list
  // second.
  cookies_[std::string(label)] = {std::move(for_url), std::move(all)};
}

void FakeShell::user_closes(std::string_view label) {
  std::function<bool(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.close_requested;
  }
  // A close handler returning true keeps the window; otherwise it is destroyed, and an error for a
  // window already gone is ignored.
  if (handler && handler(label)) return;
  (void)destroy_window(label);
}

bool FakeShell::request_exit(std::optional<int> code) {
  std::function<bool(const RunEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.run_event;
  }
  // A handler answering true to exit_requested vetoes the exit: this returns false and the exit
  // code stays unset.
  if (handler && handler(RunEvent{RunEvent::Kind::exit_requested, code})) return false;
  if (handler) handler(RunEvent{RunEvent::Kind::exit, std::nullopt});
  std::lock_guard lock(mutex_);
  // With no code the exit code is 0; for example request_exit(std::nullopt) with no handler
  // returns true and exit_code() gives 0.
  exit_code_ = code.value_or(0);
  return true;
}

std::vector<std::pair<std::string, std::string>> FakeShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

void FakeShell::fail_notifications(bool fail) {
  std::lock_guard lock(mutex_);
  fail_notifications_ = fail;
}

// Takes mutex_ itself, so callers must call it before locking.
void FakeShell::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::expected<void, std::string> FakeShell::with_window(std::string_view op, std::string_view label,
                                                        std::function<void(FakeWindow&)> fn) {
  // The call is recorded even when the window is missing.
  record(std::string(op) + " " + std::string(label));
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::unexpected("no window " + std::string(label));
  // fn runs while mutex_ is held, so it must not call back into the shell.
  fn(found->second);
  return {};
}

std::expected<void, std::string> FakeShell::build_window(const WindowSpec& spec) {
  record("build " + spec.label);
  std::lock_guard lock(mutex_);
  // The failure is used up by this build, so the next build proceeds normally; it is checked
  // before the duplicate test, and no window is made.
  if (build_failure_) return std::unexpected(*std::exchange(build_failure_, std::nullopt));
  if (windows_.contains(spec.label)) return std::unexpected("a window " + spec.label + " exists");
  // Only visibility comes from the spec; the other window flags start at their defaults.
  windows_[spec.label] = FakeWindow{.spec = spec, .visible = spec.visible};
  return {};
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::expected<void, std::string> FakeShell::show_window(std::string_view label) {
  return with_window("show", label, [](FakeWindow& w) { w.visible = true; });
}
std::expected<void, std::string> FakeShell::unminimize_window(std::string_view label) {
  return with_window("unminimize", label, [](FakeWindow& w) { w.minimized = false; });
}
std::expected<void, std::string> FakeShell::focus_window(std::string_view label) {
  return with_window("focus", label, [](FakeWindow& w) { w.focused = true; });
}
std::expected<void, std::string> FakeShell::hide_window(std::string_view label) {
  return with_window("hide", label, [](FakeWindow& w) { w.visible = false; });
}

// calls() then shows "destroy" followed by "close", and "close" only when the window existed; the
// close handler is not consulted, unlike user_closes.
std::expected<void, std::string> FakeShell::close_window(std::string_view label) {
  auto closed = destroy_window(label);
  if (closed) record("close " + std::string(label));
  return closed;
}

std::expected<void, std::string> FakeShell::destroy_window(std::string_view label) {
  record("destroy " + std::string(label));
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::unexpected("no window " + std::string(label));
  windows_.erase(found);
  return {};
}

std::expected<void, std::string> FakeShell::eval_script(std::string_view label,
                                                        std::string_view script) {
  return with_window("eval", label, [&](FakeWindow& w) { w.scripts.emplace_back(script); });
}

std::expected<void, std::string> FakeShell::navigate_window(std::string_view label,
                                                            std::string_view url) {
  record("navigate " + std::string(label));
  std::function<bool(std::string_view)> filter;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    // A navigation to a missing window fails before the filter runs.
    if (found == windows_.end()) return std::unexpected("no window " + std::string(label));
    filter = found->second.spec.navigation_filter;
  }
  // As in the web view, the window's own filter decides; it runs without the lock held.
  if (filter && !filter(url)) return {};
  std::lock_guard lock(mutex_);
  // Looked up again because the window may have been destroyed while the filter ran; then the
  // navigation is dropped silently.
  auto found = windows_.find(label);
  if (found != windows_.end()) found->second.navigations.emplace_back(url);
  return {};
}

std::expected<void, std::string> FakeShell::emit_to(std::string_view label, std::string_view event,
                                                    std::string_view payload_json) {
  return with_window("emit", label, [&](FakeWindow& w) {
    w.events.emplace_back(std::string(event), std::string(payload_json));
  });
}

void FakeShell::show_message_dialog(const MessageDialog& dialog,
                                    std::function<void(bool yes)> answer) {
  record("dialog " + dialog.title);
  std::lock_guard lock(mutex_);
  // Dialogs wait in order of arrival until answer_dialog or drop_dialogs takes them.
  dialogs_.emplace_back(dialog, std::move(answer));
}

std::vector<MessageDialog> FakeShell::open_dialogs() const {
  std::lock_guard lock(mutex_);
  std::vector<MessageDialog> open;
  for (const auto& [dialog, answer] : dialogs_) open.push_back(dialog);
  return open;
}

bool FakeShell::answer_dialog(bool yes) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mutex_);
    if (dialogs_.empty()) return false;
    answer = std::move(dialogs_.front().second);
    dialogs_.pop_front();
  }
  // The oldest dialog's callback runs outside the lock, so it may open another dialog.
  answer(yes);
  return true;
}

void FakeShell::drop_dialogs() {
  std::deque<std::pair<MessageDialog, std::function<void(bool)>>> dropped;
  {
    std::lock_guard lock(mutex_);
    // The dialogs are swapped out so their callbacks are destroyed after the lock is released, and
    // none of them is called.
    dropped.swap(dialogs_);
  }
}

void FakeShell::post_to_main(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Only queued; nothing runs until run_posted drains the queue.
  posted_.push_back(std::move(fn));
}

void FakeShell::pick_folder(std::string_view title, const std::filesystem::path& start,
                            std::function<void(FolderAnswer)> done) {
  record("pick_folder " + std::string(title));
  std::optional<FolderAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    // Every picker is recorded with its title and start folder, whether it gets an answer now or
    // later.
    folder_pickers_.emplace_back(std::string(title), start);
    if (folder_answers_.empty()) {
      // With no queued answer the callback waits for answer_folder_picker.
      waiting_pickers_.push_back(std::move(done));
      return;
    }
    answer = std::move(folder_answers_.front());
    folder_answers_.pop_front();
  }
  // The reply goes through the posted queue even when an answer was ready, so done never runs
  // inside pick_folder; this is after the lock block because post_to_main locks mutex_.
  post_to_main([done = std::move(done), answer = std::move(*answer)] { done(answer); });
}

void FakeShell::queue_folder_answer(FolderAnswer answer) {
  std::lock_guard lock(mutex_);
  folder_answers_.push_back(std::move(answer));
}

bool FakeShell::answer_folder_picker(FolderAnswer answer) {
  std::function<void(FolderAnswer)> done;
  {
    std::lock_guard lock(mutex_);
    // False when no picker is waiting; the answer is not kept for a later picker.
    if (waiting_pickers_.empty()) return false;
    done = std::move(waiting_pickers_.front());
    waiting_pickers_.pop_front();
  }
  post_to_main([done = std::move(done), answer = std::move(answer)] { done(answer); });
  return true;
}

std::vector<std::pair<std::string, std::filesystem::path>> FakeShell::folder_pickers() const {
  std::lock_guard lock(mutex_);
  return folder_pickers_;
}

int FakeShell::run_posted() {
  int count = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      // Functions posted by functions run here are run in the same call; for example one function
      // that posts another makes this return 2.
      if (posted_.empty()) return count;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    ++count;
  }
}

bool FakeShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::expected<void, std::string> FakeShell::build_tray(const TraySpec& spec) {
  record("tray build " + spec.id);
  std::lock_guard lock(mutex_);
  // Used up by this build, as with fail_next_build, and nothing is built.
  if (tray_build_failure_) return std::unexpected(*std::exchange(tray_build_failure_, {}));
  // Only one tray icon at a time; remove_tray_icon keeps tray_ set, so a build after it is still
  // refused.
  if (tray_) return std::unexpected(std::string("the tray icon exists"));
  tray_ = FakeTray{.id = spec.id,
                   .picture = spec.picture,
                   .tooltip = spec.tooltip,
                   .menu = spec.menu,
                   .menu_on_left_click = spec.menu_on_left_click};
  // The whole spec is kept so its menu and icon handlers can be reached later.
  tray_handlers_ = spec;
  return {};
}

bool FakeShell::has_tray_icon(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return tray_ && tray_->id == id;
}

bool FakeShell::tray_available() const {
  std::lock_guard lock(mutex_);
  return tray_available_;
}

std::expected<void, std::string> FakeShell::with_tray_item(std::string_view op,
                                                           std::string_view item_id,
                                                           std::function<void(TrayMenuEntry&)> fn) {
  // The call is recorded even when no tray or item exists.
  record("tray " + std::string(op) + " " + std::string(item_id));
  std::lock_guard lock(mutex_);
  if (tray_) {
    for (auto& entry : tray_->menu) {
      // Separators are never matched; the first other entry with the id is changed, under the
      // lock.
      if (entry.kind == TrayMenuEntry::Kind::separator || entry.id != item_id) continue;
      fn(entry);
      return {};
    }
  }
  return std::unexpected("no tray item " + std::string(item_id));
}

std::expected<void, std::string> FakeShell::with_tray_icon(std::string_view op, std::string_view id,
                                                           std::function<void(FakeTray&)> fn) {
  record("tray " + std::string(op));
  std::lock_guard lock(mutex_);
  // After remove_tray_icon the id is empty, so these calls fail for any non-empty id.
  if (!tray_ || tray_->id != id) return std::unexpected("no tray icon " + std::string(id));
  fn(*tray_);
  return {};
}

std::expected<void, std::string> FakeShell::set_tray_item_text(std::string_view item_id,
                                                               std::string_view text) {
  return with_tray_item("text", item_id, [text](TrayMenuEntry& e) { e.text = text; });
}
std::expected<void, std::string> FakeShell::set_tray_item_enabled(std::string_view item_id,
                                                                  bool enabled) {
  return with_tray_item("enabled", item_id, [enabled](TrayMenuEntry& e) { e.enabled = enabled; });
}
std::expected<void, std::string> FakeShell::set_tray_item_checked(std::string_view item_id,
                                                                  bool checked) {
  return with_tray_item("checked", item_id, [checked](TrayMenuEntry& e) { e.checked = checked; });
}
std::expected<void, std::string> FakeShell::set_tray_picture(std::string_view id,
                                                             const context::Image& picture) {
  return with_tray_icon("picture", id, [&picture](FakeTray& t) { t.picture = picture; });
}
std::expected<void, std::string> FakeShell::set_tray_title(std::string_view id,
                                                           std::optional<std::string_view> title) {
  return with_tray_icon("title", id, [title](FakeTray& t) {
    t.title = title ? std::optional<std::string>(*title) : std::nullopt;
  });
}
std::expected<void, std::string> FakeShell::set_tray_tooltip(std::string_view id,
                                                             std::string_view tooltip) {
  return with_tray_icon("tooltip", id, [tooltip](FakeTray& t) { t.tooltip = tooltip; });
}

std::optional<FakeTray> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::optional<TrayMenuEntry> FakeShell::tray_item(std::string_view id) const {
  std::lock_guard lock(mutex_);
  if (!tray_) return std::nullopt;
  for (const auto& entry : tray_->menu) {
    if (entry.kind != TrayMenuEntry::Kind::separator && entry.id == id) return entry;
  }
  return std::nullopt;
}

void FakeShell::click_tray_item(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return;
    auto entry = std::ranges::find_if(tray_->menu, [id](const TrayMenuEntry& e) {
      return e.kind != TrayMenuEntry::Kind::separator && e.id == id;
    });
    // Unknown and disabled items are ignored without calling the handler.
    if (entry == tray_->menu.end() || !entry->enabled) return;
    // A check item flips before the handler runs, so the handler sees the new state: a checked
    // item reads unchecked.
    if (entry->kind == TrayMenuEntry::Kind::check) entry->checked = !entry->checked;
    handler = tray_handlers_.on_menu_event;
  }
  // Called outside the lock with the id that was clicked.
  if (handler) handler(id);
}

void FakeShell::tray_icon_event(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    // Icon events are forwarded only while a tray icon exists.
    if (!tray_) return;
    handler = tray_handlers_.on_icon_event;
  }
  if (handler) handler(event);
}

void FakeShell::set_tray_available(bool available) {
  std::lock_guard lock(mutex_);
  tray_available_ = available;
}

void FakeShell::fail_next_tray_build(std::string text) {
  std::lock_guard lock(mutex_);
  tray_build_failure_ = std::move(text);
}

void FakeShell::remove_tray_icon() {
  std::lock_guard lock(mutex_);
  // Only the id is cleared, so has_tray_icon and the icon setters stop matching while tray() still
  // shows the menu state.
  if (tray_) tray_->id.clear();
}

std::optional<std::filesystem::path> FakeShell::resource_dir() const {
  if (!root_) return std::nullopt;
  // With root r this gives r/resource; the config and data getters below follow the same pattern.
  return *root_ / "resource";
}
std::optional<std::filesystem::path> FakeShell::config_dir() const {
  if (!root_) return std::nullopt;
  return *root_ / "config";
}
std::optional<std::filesystem::path> FakeShell::data_dir() const {
  if (!root_) return std::nullopt;
  return *root_ / "data";
}

void FakeShell::exit(int code) {
  record("exit " + std::to_string(code));
  std::lock_guard lock(mutex_);
  // Sets the code directly, without the run-event handlers that request_exit consults.
  exit_code_ = code;
}

void FakeShell::restart() {
  record("restart");
  std::lock_guard lock(mutex_);
  ++restarts_;
}

std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  // A copy is returned, so later changes to the window don't show in it.
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

int FakeShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void FakeShell::fail_next_build(std::string text) {
  std::lock_guard lock(mutex_);
  build_failure_ = std::move(text);
}

MainThreadPlayer::MainThreadPlayer(FakeShell& shell)
    : thread_([&shell](std::stop_token stop) {
        while (!stop.stop_requested()) {
          shell.run_posted();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

// Keeps running posted functions while the runtime shuts down, so anything posted to the main
// thread during shutdown runs instead of waiting in the queue; the player stops when this returns.
void shutdown_answering_main(FakeShell& shell, runtime::Runtime& runtime) {
  MainThreadPlayer main_thread(shell);
  runtime.shutdown();
}

}  // namespace mirl::testing
