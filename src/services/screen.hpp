#pragma once
// Screen lending: the switch and the allowed bots in agent.json, the screen state the agent
// last reported with the screen pill it shows, the screen commands of the built-in pages and
// the web app's `lend-screen` request.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "services/screen_state.hpp"

namespace mirl {

class App;

inline constexpr std::string_view SCREEN_PILL = "screen-pill";
inline constexpr std::string_view SCREEN_PILL_TITLE = "Mirl is using your {}";
inline constexpr std::string_view IDLE_SCREEN_STATE = R"({"state":"idle"})";
inline constexpr std::string_view LEND_WINDOW = "lend";
inline constexpr std::string_view LEND_WINDOW_TITLE = "Lend this computer";
inline constexpr double LEND_WINDOW_WIDTH = 480;
inline constexpr double LEND_WINDOW_HEIGHT = 680;
inline constexpr std::string_view ALLOW_BUTTON = "Allow";
inline constexpr std::string_view NOT_NOW_BUTTON = "Not now";
inline constexpr std::size_t MAX_BOT_ID_BYTES = 64;
inline constexpr std::size_t MAX_BOT_NAME_CHARS = 60;

// One entry of the `screen_bots` reply.
struct ScreenBot {
  std::string id;
  std::string name;
  bool allowed = false;
  bool operator==(const ScreenBot&) const = default;
};

nlohmann::json screen_bot_json(const ScreenBot& bot);

// Any thread. Stores a screen state the agent reported (JSON text; anything else is
// ignored) and, when it changed, updates the screen pill, the tray and the lend window.
void apply_screen_state(App& app, std::string_view json_text);
// The same for a report of the agent's run `run`, dropped unless that run is still current.
void apply_agent_screen_state(App& app, std::string_view json_text, const ChildRuns& runs,
                              std::uint64_t run);

// The screen pill's words for the stored state, or none when nothing is to be shown.
std::optional<std::string> screen_pill_text(const App& app);
// The state's `bot` when it is a string, else "A bot".
std::string screen_bot_name(const nlohmann::json& state);

// Any thread. Switches screen lending on (starting the agent when none runs) or off.
std::expected<void, std::string> set_screen_lend(App& app, bool on);

void refresh_tray_and_lend(App& app);
// Tells the lend window, if open, to reload its status.
std::expected<void, std::string> refresh_lend_window(App& app);
// The tray's screen check mark follows agent.json; nothing before the tray exists.
void sync_screen_check(App& app);

// True when some screen permission is missing (a member holding false).
bool permission_missing(const nlohmann::json& permissions);

// The rules of `lend-screen` before anything is asked.
bool is_bot_id(std::string_view id);
// The name as the dialog shows it: control characters dropped, at most 60 characters,
// "This bot" when nothing but blanks is left.
std::string shown_bot_name(std::string_view name);

// The task of the desktop action `lend-screen`; answers with `mirl-desktop-screen`.
boost::asio::awaitable<void> lend_screen_request(App& app, std::string bot, std::string name);

// The screen commands of the built-in pages.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> screen_bots(App& app);
std::expected<nlohmann::json, std::string> screen_permission(std::string_view which);
std::expected<nlohmann::json, std::string> screen_allow(App& app, std::string_view bot, bool allow);
std::expected<nlohmann::json, std::string> screen_set(App& app, bool on);
nlohmann::json screen_pill(const App& app);
nlohmann::json screen_stop(App& app);

}  // namespace mirl
