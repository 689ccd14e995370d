#pragma once
// The pill windows: small frameless windows at the top centre of the primary monitor that
// show one line of words and a Stop button while something uses this computer.

#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace mirl {

class App;

// The words of a pill: the event `pill` and the replies of the pill commands.
struct PillText {
  std::string text;
  bool paused = false;
  bool operator==(const PillText&) const = default;
};

nlohmann::json pill_json(const PillText& text);

inline constexpr Size PILL_SIZE{360, 44};
inline constexpr int PILL_TOP = 6;
// Where a pill goes when the primary monitor can't be read.
inline constexpr int PILL_FALLBACK_X = 540;

// The pill's place in logical pixels: centred at the top of the monitor, 6 pixels down.
Point pill_position(const std::optional<Monitor>& monitor);

// Main thread only. Builds the pill on its first words, sends it the words and shows it;
// none hides it. A pill is never destroyed.
void update_pill_window(App& app, const std::string& label, const std::string& title,
                        std::string_view page, const std::optional<PillText>& text);

}  // namespace mirl
