/*
 * Builds the tray icon and its menu and keeps them current. tray_values gathers what the tray
 * should show: the needs-you count from the server's threads, a stop label from a recording or the
 * screen pill, and the lending line. show_wanted stores only what differs in TrayMenu's locked
 * Wanted record and bumps a change counter. apply_newest then applies the newest record on the
 * main thread, checked against atomic applied counters, so a stale task does nothing. build_tray
 * must run first; until it registers TrayMenu, every refresh returns at once.
 */
#include "desktop/tray.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/text.hpp"
#include "desktop/main_window.hpp"
#include "desktop/updates.hpp"
#include "link/server.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "runtime/runtime.hpp"
#include "services/agent.hpp"
#include "services/agent_file.hpp"
#include "services/call.hpp"
#include "services/call_state.hpp"
#include "services/screen.hpp"

namespace mirl {
namespace embedded {
// PNG bytes built into the program, decoded by tray_icon_image.
std::span<const unsigned char> tray_icon_png();
}

namespace {

// The thread state counted by needs_you_count.
constexpr std::string_view NEEDS_YOU = "needs_you";
constexpr std::string_view NOT_LENT = "Not lent";
// The {} is filled with the platform's device word.
constexpr std::string_view SCREEN_TEMPLATE = "Lend this {}'s screen";
constexpr std::string_view NO_BOT_TEMPLATE = "No bot is using your {}";

// The badge: a red disc in a white rim.
constexpr double BADGE_RADIUS = 0.22;
// RGB only; the badge's alpha is worked out per pixel in with_badge.
constexpr double BADGE_RED[3] = {229, 84, 75};
constexpr double BADGE_WHITE[3] = {255, 255, 255};

std::string device_text(std::string_view text) {
  return fill(text, {platform::this_platform().device_word});
}

// An empty stop label means nothing to stop: the item reads "No bot…" and is disabled, and the
// picture has no badge. Shell errors are ignored throughout.
void apply_to_tray(App& app, const TrayMenu& menu, const TrayShown& shown) {
  Shell& shell = app.shell();
  const bool can_stop = !shown.stop.empty();
  (void)shell.set_tray_item_text(
      menu.screen_stop, can_stop ? fill("Stop: {}", {shown.stop}) : device_text(NO_BOT_TEMPLATE));
  (void)shell.set_tray_item_enabled(menu.screen_stop, can_stop);
  // With no icon in the shell the picture, title and tooltip are skipped, but the menu texts are
  // still set.
  if (auto icon = find_tray_icon(app)) {
    if (auto picture = tray_icon_image(can_stop)) (void)shell.set_tray_picture(icon->id, *picture);
  }
  (void)shell.set_tray_item_text(menu.needs, needs_text(shown.needs));
  (void)shell.set_tray_item_text(menu.agent_state, shown.lending);
  if (auto icon = find_tray_icon(app)) {
    // The title shows the count, for instance "3"; a count of 0 clears it.
    if (shown.needs > 0) {
      (void)shell.set_tray_title(icon->id, std::to_string(shown.needs));
    } else {
      (void)shell.set_tray_title(icon->id, std::nullopt);
    }
    (void)shell.set_tray_tooltip(icon->id, tray_tooltip(shown.needs));
  }
}

// Main thread: applies the newest stored values unless a refresh before already did. Every
// change goes through here, so changes never interleave and the tray never steps back.
void apply_newest(App& app) {
  auto menu = app.try_state<TrayMenu>();
  if (!menu) return;
  auto wanted = menu->shown.get();
  // The check mark and the rest have separate counters, so a change to one doesn't apply the other
  // again.
  if (wanted.check_change > menu->check_applied.load()) {
    menu->check_applied.store(wanted.check_change);
    (void)app.shell().set_tray_item_checked(menu->screen, wanted.screen_checked);
  }
  // A task posted for change 5 that runs after change 6 was applied finds applied at 6 and
  // returns.
  if (wanted.change <= menu->applied.load()) return;
  menu->applied.store(wanted.change);
  apply_to_tray(app, *menu, wanted.shown);
}

// Stores what differs from what the tray was last asked to show and hands it to the main
// thread in one task; nothing is posted when nothing differs.
void show_wanted(App& app, std::optional<TrayShown> values, std::optional<bool> screen_checked) {
  auto menu = app.try_state<TrayMenu>();
  if (!menu) return;
  Shell& shell = app.shell();
  // A click on the screen item has flipped its mark already: on the main thread, where
  // setting it costs nothing, it is set every time.
  const bool on_main = shell.on_main_thread();
  const bool changed = menu->shown.with([&](TrayMenu::Wanted& wanted) {
    bool any = false;
    // Off the main thread, a mark equal to the one last asked for is skipped.
    if (screen_checked && (on_main || wanted.screen_checked != *screen_checked)) {
      wanted.screen_checked = *screen_checked;
      ++wanted.check_change;
      any = true;
    }
    // The first compare always differs, as a fresh TrayShown's needs is the largest size_t.
    if (values && wanted.shown != *values) {
      wanted.shown = std::move(*values);
      ++wanted.change;
      any = true;
    }
    return any;
  });
  if (!changed) return;
  if (on_main) {
    apply_newest(app);
  } else {
    // The task reads the newest record when it runs, not the values of this call, so several posts
    // end in one application.
    shell.post_to_main([&app] { apply_newest(app); });
  }
}

}  // namespace

std::size_t needs_you_count(const std::map<std::string, std::string>& threads) {
  // For instance {a: needs_you, b: idle, c: needs_you} gives 2.
  return static_cast<std::size_t>(std::ranges::count_if(
      threads, [](const auto& thread) { return thread.second == NEEDS_YOU; }));
}

std::string needs_text(std::size_t count) {
  if (count == 0) return "Nothing needs you";
  if (count == 1) return "1 thing needs you";
  // For instance 3 gives "3 things need you".
  return fill("{} things need you", {std::to_string(count)});
}

std::string tray_tooltip(std::size_t count) {
  if (count == 0) return "Mirl";
  std::string text = needs_text(count);
  // ASCII-only lowercasing: 2 gives "Mirl: 2 things need you".
  std::ranges::transform(text, text.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return fill("Mirl: {}", {text});
}

context::Image with_badge(context::Image picture) {
  const int width = picture.width;
  const int height = picture.height;
  // A picture with no pixels or too few bytes for its size comes back unchanged.
  if (width <= 0 || height <= 0 ||
      picture.rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return picture;
  // The disc sits in the bottom-right corner; for a 32×32 picture r is 7.04 and both centre
  // coordinates are 24.46.
  const double r = BADGE_RADIUS * width;
  const double cx = width - r - 0.5;
  const double cy = height - r - 0.5;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Distance from the pixel's centre to the disc's centre.
      const double d = std::sqrt((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy));
      const double* colour = d <= r ? BADGE_RED : BADGE_WHITE;
      // Coverage: inside, red fades over half a pixel at d = r (a = 0.5); outside, the white rim
      // is full at d = r + 0.5, half at r + 1 and gone at r + 1.5.
      double a = d <= r ? r - d + 0.5 : (r + 1.5) - d;
      a = std::min(a, 1.0);
      if (a <= 0) continue;
      auto* pixel = &picture.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      for (int channel = 0; channel < 3; ++channel) {
        const double mixed = std::round(colour[channel] * a + pixel[channel] * (1 - a));
        pixel[channel] = static_cast<std::uint8_t>(std::clamp(mixed, 0.0, 255.0));
      }
      const auto alpha = static_cast<std::uint8_t>(std::clamp(a * 255, 0.0, 255.0));
      // Alpha is only raised, so the badge never makes the icon more transparent.
      pixel[3] = std::max(pixel[3], alpha);
    }
  }
  return picture;
}

std::expected<context::Image, std::string> tray_icon_image(bool badge) {
  auto picture = context::decode_png_rgba(embedded::tray_icon_png());
  // A decode error passes through unchanged, as does a plain picture when no badge is asked for.
  if (!picture || !badge) return picture;
  return with_badge(std::move(*picture));
}

std::optional<TrayIcon> find_tray_icon(App& app) {
  if (!app.shell().has_tray_icon(TRAY_ICON_ID)) return std::nullopt;
  return TrayIcon{.id = std::string(TRAY_ICON_ID)};
}

std::expected<void, std::string> build_tray(App& app) {
  using Kind = TrayMenuEntry::Kind;
  // The update item's text and whether it can be clicked.
  auto [update_text, update_enabled] = update_label(app);
  std::vector<TrayMenuEntry> entries{
      {.id = "open", .text = "Open Mirl"},
      {.id = "needs", .text = needs_text(0)},
      {.kind = Kind::separator},
      {.id = "lend", .text = "Lend this computer\u2026"},
      {.id = "agent-state", .text = std::string(NOT_LENT), .enabled = false},
      {.kind = Kind::check,
       .id = "screen",
       .text = device_text(SCREEN_TEMPLATE),
       .checked = load_agent_file().screen.on},
      {.id = "screen-stop", .text = device_text(NO_BOT_TEMPLATE), .enabled = false},
      {.id = "connect", .text = "Server and sign-in\u2026"},
      {.kind = Kind::separator},
      {.id = "update", .text = update_text, .enabled = update_enabled},
      {.id = "quit", .text = "Quit Mirl"},
  };
  // Index 5 is the screen check item, so this depends on the order of the list above.
  const bool screen_on = entries[5].checked;
  // The plain picture; apply_to_tray adds the badge once something can be stopped.
  auto picture = tray_icon_image(false);
  if (!picture) return std::unexpected(picture.error());
  auto built = app.shell().build_tray(TraySpec{
      .id = std::string(TRAY_ICON_ID),
      .picture = std::move(*picture),
      .tooltip = "Mirl",
      .menu = std::move(entries),
      .menu_on_left_click = false,
      .on_menu_event = [&app](std::string_view id) { on_tray_menu_event(app, id); },
      .on_icon_event = [&app](const TrayIconEvent& event) { on_tray_icon_event(app, event); },
  });
  // On failure TrayMenu is never registered, so later refreshes do nothing.
  if (!built) return built;

  // The ids match the entries of the menu built above.
  auto menu = std::make_shared<TrayMenu>();
  menu->needs = "needs";
  menu->agent_state = "agent-state";
  menu->screen = "screen";
  menu->screen_stop = "screen-stop";
  menu->update = "update";
  // Seeds the mark the menu was built with; check_change stays 0, so it is not applied again.
  menu->shown.with([screen_on](TrayMenu::Wanted& wanted) { wanted.screen_checked = screen_on; });
  app.manage(std::move(menu));

  // The menu is built anyway; the line only explains to the log why no icon appears.
  if (!app.shell().tray_available()) {
    platform::log_line("tray",
                       "this desktop has no tray, so Mirl's icon can't be shown; start Mirl "
                       "again to bring its window back");
  }
  return {};
}

TrayShown tray_values(App& app, const AgentFile& file) {
  TrayShown values;
  // Replaces the largest-value default; with no Server the count is 0.
  values.needs = 0;
  if (auto server = app.try_state<Server>()) {
    values.needs =
        server->threads.with([](const auto& threads) { return needs_you_count(threads); });
  }
  // A recording wins over screen lending for the stop item.
  if (auto label = recording_label(app)) {
    values.stop = std::move(*label);
  } else if (auto screen = screen_pill_text(app)) {
    values.stop = std::move(*screen);
  }
  values.lending = app.try_state<Agent>() ? lend_status_text(app, file) : std::string(NOT_LENT);
  return values;
}

void show_in_tray(App& app, TrayShown values, std::optional<bool> screen_checked) {
  show_wanted(app, std::move(values), screen_checked);
}

void show_screen_check(App& app, bool checked) { show_wanted(app, std::nullopt, checked); }

void refresh_tray(App& app) {
  if (!app.try_state<TrayMenu>()) return;
  // One read serves the lending line and the screen item's check mark; with nothing changed
  // it is the record kept from the last, taken without a look at the disk.
  const auto file = watched_agent_file();
  // One read of agent.json serves both the lending line and the check mark.
  TrayShown values = tray_values(app, *file);
  show_in_tray(app, std::move(values), file->screen.on);
}

void on_tray_icon_event(App& app, const TrayIconEvent& event) {
  // Only the release of a left click opens the window; the menu isn't bound to the left button.
  if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
      event.state == TrayIconEvent::ButtonState::up) {
    show_main_window(app);
  }
}

void on_tray_menu_event(App& app, std::string_view id) {
  if (id == "open" || id == "needs") {
    show_main_window(app);
  } else if (id == "lend") {
    open_window(app, "lend", "Lend this computer", 480, 680);
  } else if (id == "connect") {
    open_window(app, "connect", "Welcome to Mirl", 820, 640);
  } else if (id == "screen") {
    // The new value is the opposite of what agent.json holds, not of the menu's mark.
    if (auto done = set_screen_lend(app, !load_agent_file().screen.on); !done) {
      platform::log_line("screen", done.error());
      // The lend window says why, for instance that this computer isn't paired.
      open_window(app, "lend", "Lend this computer", 480, 680);
    }
    // The mark shows what agent.json holds, whatever the click did to it.
    sync_screen_check(app);
  } else if (id == "screen-stop") {
    // A recording is stopped first, matching the label order in tray_values.
    if (is_recording(app)) {
      stop_recording(app);
    } else {
      stop_screen_lend_logged(app);
    }
  } else if (id == "update") {
    install_update(app);
  } else if (id == "quit") {
    // Quitting runs as a runtime task that waits for uploads first.
    app.runtime().spawn(quit_after_uploads(app));
  }
}

}  // namespace mirl
