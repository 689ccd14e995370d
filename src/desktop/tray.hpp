#pragma once
// The tray icon and its menu: built once by the setup step on the main thread, then kept
// current by refresh_tray, which any thread may call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/locked.hpp"
#include "context/app_config.hpp"
#include "shell/shell.hpp"

namespace mirl {

class App;
struct AgentFile;

inline constexpr std::string_view TRAY_ICON_ID = "mirl";

// What the tray last showed.
struct TrayShown {
  std::string lending;
  // No count equals the largest value, so the first refresh always applies.
  std::size_t needs = std::numeric_limits<std::size_t>::max();
  std::string stop;
  bool operator==(const TrayShown&) const = default;
};

// The managed tray record: the items that change, by id, and what the tray last showed.
struct TrayMenu {
  std::string needs;
  std::string agent_state;
  std::string screen;
  std::string screen_stop;
  std::string update;

  struct Wanted {
    TrayShown shown;
    std::uint64_t change = 0;     // counts the refreshes that changed something
    bool screen_checked = false;  // the screen item's check mark as last asked for
    std::uint64_t check_change = 0;
  };
  // Held only to compare and store; the main thread applies the newest change it finds.
  Locked<Wanted> shown;
  std::atomic<std::uint64_t> applied{0};  // the last change the main thread applied
  std::atomic<std::uint64_t> check_applied{0};
};

// The tray icon as the shell keeps it.
struct TrayIcon {
  std::string id;
};

// Builds the icon and its menu and registers TrayMenu; main thread only. The error is the
// shell's or the picture decoder's text.
std::expected<void, std::string> build_tray(App& app);

// Brings the tray up to date; any thread, never fails. Does nothing before the tray exists.
void refresh_tray(App& app);

// The tray picture, with the red badge when asked; the error is the decoder's text.
std::expected<context::Image, std::string> tray_icon_image(bool badge);
// The badge drawn over a copy of the picture.
context::Image with_badge(context::Image picture);

std::optional<TrayIcon> find_tray_icon(App& app);

void on_tray_icon_event(App& app, const TrayIconEvent& event);
void on_tray_menu_event(App& app, std::string_view id);

// The parts of a refresh, apart for tests.
std::size_t needs_you_count(const std::map<std::string, std::string>& threads);
std::string needs_text(std::size_t count);
std::string tray_tooltip(std::size_t count);
// What the tray should show now, with agent.json as read.
TrayShown tray_values(App& app, const AgentFile& file);
// Compares with what the tray shows and hands a change to the main thread (applied at once
// when called there). With screen_checked, the screen item's check mark too: on the main
// thread it is set every time, elsewhere only when it differs from the mark last asked for.
void show_in_tray(App& app, TrayShown values, std::optional<bool> screen_checked = std::nullopt);
// The screen item's check mark alone, by the same rules.
void show_screen_check(App& app, bool checked);

}  // namespace mirl
