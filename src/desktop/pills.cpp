/*
 * Shows and hides pill windows: small borderless, transparent, always-on-top windows that load a
 * built-in page and sit at the top of the primary monitor, centred. update_pill_window builds the
 * window hidden on the first call that has text. Each call with text sends the "pill" event,
 * carrying pill_json's text and paused flag, and then shows the window. A call without text hides
 * it.
 */
#include "desktop/pills.hpp"

#include <cmath>
#include <cstdio>

#include "app/app.hpp"
#include "desktop/main_window.hpp"
#include "platform/system.hpp"

namespace mirl {

nlohmann::json pill_json(const PillText& text) {
  return {{"text", text.text}, {"paused", text.paused}};
}

Point pill_position(const std::optional<Monitor>& monitor) {
  // A missing monitor or a scale of zero, below zero or NaN falls back to a fixed place; a
  // 2880-pixel-wide monitor at scale 2 is 1440 logical wide, and x is half of 1440 minus the
  // pill's width, rounded.
  if (!monitor || !(monitor->scale_factor > 0)) return {PILL_FALLBACK_X, PILL_TOP};
  double logical_width = monitor->size.width / monitor->scale_factor;
  auto x = static_cast<int>(std::lround((logical_width - PILL_SIZE.width) / 2));
  return {monitor->position.x + x, monitor->position.y + PILL_TOP};
}

void update_pill_window(App& app, const std::string& label, const std::string& title,
                        std::string_view page, const std::optional<PillText>& text) {
  Shell& shell = app.shell();
  if (!shell.has_window(label)) {
    if (!text) return;  // a pill is never built only to be hidden
    WindowSpec spec{
        .label = label,
        .url = std::string(BUILT_IN_PAGES) + std::string(page),
        .title = title,
        .inner_size = PILL_SIZE,
        .centered = false,
        .resizable = false,
        .minimizable = false,
        .visible = false,
        .position = pill_position(shell.primary_monitor()),
        .maximizable = false,
        .always_on_top = true,
        .skip_taskbar = true,
        .content_protected = true,
        .decorations = false,
        .transparent = true,
        .focus = false,
    };
    if (auto built = shell.build_window(spec); !built) {
      platform::log_line("pill", built.error());
      return;
    }
  } else if (!text) {
    (void)shell.hide_window(label);
    return;
  }
  (void)shell.emit_to(
      label, "pill",
      pill_json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  (void)shell.show_window(label);
}

}  // namespace mirl
