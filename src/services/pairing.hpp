#pragma once
// Pairing this computer with a server, forgetting the pairing, and lending folders: the
// lending commands of the lend page and the `lend` action of the web app.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "services/agent_file.hpp"

namespace mirl {

class App;

inline constexpr std::string_view SIGN_IN_FIRST = "Sign in to Mirl first.";
inline constexpr std::string_view NO_PAIRING_CODE = "The server didn't make a pairing code";
inline constexpr std::string_view NOT_A_PAIRING_LINK = "That isn't a pairing link";
inline constexpr std::string_view LINK_HAS_NO_CODE = "That link has no code";
inline constexpr std::string_view CANT_REACH_MIRL = "Can't reach Mirl: {}";
inline constexpr std::string_view PAIRING_FAILED = "Pairing failed";
inline constexpr std::string_view NOT_PAIRED = "This computer isn't paired with Mirl";
inline constexpr std::string_view LEND_PICKER_TITLE = "Choose a folder to lend to Mirl";
inline constexpr std::string_view PROJECT_PICKER_TITLE = "Choose a folder for this project";
inline constexpr std::string_view LENT_EVENT = "mirl-desktop-lent";

// Makes sure this computer is paired with the current server.
boost::asio::awaitable<std::expected<void, std::string>> ensure_paired(App& app);
// Pairs from a pairing link and starts the agent.
boost::asio::awaitable<std::expected<void, std::string>> pair_with_link(App& app, std::string link);

// The folder rules: the same path, byte for byte, is the same folder.
void add_folder(AgentFile& file, LentFolder folder);
void set_folder(AgentFile& file, std::string_view path, std::optional<bool> can_change);

// The lending commands of the lend page, their arguments already read; each answers the
// status or the failure text. These run inline in the command handler:
std::expected<nlohmann::json, std::string> agent_status(App& app);
std::expected<nlohmann::json, std::string> agent_toggle(App& app, bool on);
// can_change none removes the folder.
std::expected<nlohmann::json, std::string> agent_set_folder(App& app, std::string path,
                                                            std::optional<bool> can_change);
std::expected<nlohmann::json, std::string> agent_forget(App& app);
// and these as tasks:
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> agent_lend(App& app,
                                                                              bool can_change);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> agent_pair(App& app);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> agent_pair_link(
    App& app, std::string link);

// Shows the folder picker and waits for the user without holding a thread: the chosen
// folder's path text, none when cancelled, or the text of an answer that is no path.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> pick_folder(
    App& app, std::string title);

// The task of the desktop action `lend`; answers with the page event in window main.
boost::asio::awaitable<void> lend_request(App& app);

}  // namespace mirl
