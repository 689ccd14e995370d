#include "fake_shell.hpp"

#include <utility>

namespace mirl::testing {

FakeShell::FakeShell(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}

void FakeShell::set_handlers(ShellHandlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

std::expected<std::vector<Cookie>, std::string> FakeShell::cookies_for_url(std::string_view label,
                                                                           std::string_view url) {
  record("cookies " + std::string(label) + " " + std::string(url));
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return std::unexpected("no window " + std::string(label));
  auto found = cookies_.find(label);
  if (found == cookies_.end()) return std::vector<Cookie>{};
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
  cookies_[std::string(label)] = {std::move(for_url), std::move(all)};
}

void FakeShell::user_closes(std::string_view label) {
  std::function<bool(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.close_requested;
  }
  if (handler && handler(label)) return;
  (void)destroy_window(label);
}

bool FakeShell::request_exit(std::optional<int> code) {
  std::function<bool(const RunEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.run_event;
  }
  if (handler && handler(RunEvent{RunEvent::Kind::exit_requested, code})) return false;
  if (handler) handler(RunEvent{RunEvent::Kind::exit, std::nullopt});
  std::lock_guard lock(mutex_);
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

void FakeShell::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::expected<void, std::string> FakeShell::with_window(std::string_view op, std::string_view label,
                                                        std::function<void(FakeWindow&)> fn) {
  record(std::string(op) + " " + std::string(label));
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::unexpected("no window " + std::string(label));
  fn(found->second);
  return {};
}

std::expected<void, std::string> FakeShell::build_window(const WindowSpec& spec) {
  record("build " + spec.label);
  std::lock_guard lock(mutex_);
  if (build_failure_) return std::unexpected(*std::exchange(build_failure_, std::nullopt));
  if (windows_.contains(spec.label)) return std::unexpected("a window " + spec.label + " exists");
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

std::expected<void, std::string> FakeShell::emit_to(std::string_view label, std::string_view event,
                                                    std::string_view payload_json) {
  return with_window("emit", label, [&](FakeWindow& w) {
    w.events.emplace_back(std::string(event), std::string(payload_json));
  });
}

void FakeShell::post_to_main(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(fn));
}

int FakeShell::run_posted() {
  int count = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return count;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
    ++count;
  }
}

std::optional<std::filesystem::path> FakeShell::resource_dir() const {
  if (!root_) return std::nullopt;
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

}  // namespace mirl::testing
