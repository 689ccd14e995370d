#pragma once
// The managed state of screen lending: the screen state the agent last reported, and its
// hand-over to the screen pill, the tray and the lend window.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/locked.hpp"
#include "services/child_lines.hpp"

namespace mirl {

class App;

// A person sees no change of the pill that lasts less than this.
inline constexpr auto SCREEN_SHOWN_SPACING = std::chrono::milliseconds(100);

// Main thread: brings the pill, the tray and the lend window to the stored state.
void show_screen_state(App& app);

struct Screen {
  Locked<nlohmann::json> state;  // null until the agent reports
  MainThreadPacer shown{SCREEN_SHOWN_SPACING, show_screen_state};
  // Main thread only: the pill's words last shown, once any were.
  std::optional<std::optional<std::string>> pill_words;
};

}  // namespace mirl
