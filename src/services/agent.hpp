#pragma once
// The lending agent: a script run under Bun as a child process. It reads agent.json by
// itself; the program starts and stops it, reads its output lines (connection state and
// screen state), keeps a short log of them and notices when it ends.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/spawn.hpp"
#include "services/agent_file.hpp"
#include "services/agent_state.hpp"

namespace mirl {

class App;

inline constexpr std::size_t AGENT_STATUS_LOG_LINES = 30;
inline constexpr std::string_view BUN_WEBSITE = "https://bun.sh";
inline constexpr std::string_view NO_AGENT_ENTRY_TEXT =
    "Can't find Mirl's agent (apps/agent). Set MIRL_AGENT_ENTRY to its src/index.ts.";
inline constexpr std::string_view NO_BUN_TEMPLATE =
    "Lending needs Bun on this {}. Install it from {}, then try again.";
inline constexpr std::string_view COULDNT_START_LENDING = "Couldn't start lending: {}";
inline constexpr std::string_view DEFAULT_CHILD_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

// --- Child process helpers, shared with this computer's server ---

// The Bun executable, or none.
std::optional<std::filesystem::path> find_bun();
// <user profile>/.bun/bin, as a list of one.
std::vector<std::filesystem::path> bun_bin_dir();
// PATH for a child run with Bun: the user's Bun folder first.
std::string child_path_env();
// USER, else USERNAME, else "You".
std::string user_name();

// The same rules over given facts and environment, for tests.
std::optional<std::filesystem::path> find_bun_for(
    const platform::PlatformFacts& facts, const platform::EnvReader& env,
    const std::optional<std::filesystem::path>& resource, const std::filesystem::path& profile);
std::string child_path_env_for(const platform::PlatformFacts& facts, const platform::EnvReader& env,
                               const std::filesystem::path& profile);
std::string user_name_for(const platform::EnvReader& env);

// --- The agent ---

// Restarts the agent when agent.json holds a token; the error is for the user.
std::expected<void, std::string> start_agent(App& app);
// Kills the agent if one runs; never fails.
void stop_agent(App& app);

// One output line of the agent, without its line end.
void on_agent_output(App& app, std::string_view line);
// One run of the agent: reads both output pipes line by line as the lines come (a line that
// isn't UTF-8 is handed on with U+FFFD in place of its bad bytes) until the run is stopped or
// the keeper's notice tells that the agent ended. Then what the pipes already hold is the
// agent's last words; nothing after them is acted on, the screen state goes idle and the end
// is logged, once.
boost::asio::awaitable<void> watch_agent_run(App& app, std::uint64_t run, platform::UniqueFd out,
                                             platform::UniqueFd err, platform::UniqueFd end_notice);
// The end of an agent run found ended: not connected, the screen idle and the end logged, then
// the run closed; nothing of it when the run was stopped or replaced meanwhile.
void end_agent_run(App& app, std::uint64_t run, int wait_status);

// Screen lending off; a failure is only logged.
void stop_screen_lend_logged(App& app);

// The status object of the lend page.
nlohmann::json agent_status_json(App& app);
// The one-line summary of the tray and the lend page.
std::string lend_status_text(App& app);
// The same from a record of agent.json already read.
std::string lend_status_text(App& app, const AgentFile& file);
// The summary's rules over given facts, for tests.
std::string lend_status_text_for(const AgentFile& file, bool running, bool connected);

// "exit code: N" (hexadecimal with 0x when the top bit is set) or "signal: N".
std::string exit_status_text(int wait_status);

}  // namespace mirl
