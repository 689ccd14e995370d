#pragma once
// This computer's server: the service's server run with Bun on a loopback port, installed
// from the copy the program carries into the user's application data.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/spawn.hpp"

namespace mirl {

class App;

inline constexpr std::string_view BUN_SITE = "https://bun.sh";
inline constexpr std::uint16_t LOCAL_PORT_FIRST = 47310;
inline constexpr int LOCAL_PORT_COUNT = 50;
inline constexpr int HEALTH_ATTEMPTS = 120;
inline constexpr auto HEALTH_PAUSE = std::chrono::milliseconds(250);
// One /health attempt that gets no answer in this time counts as failed.
inline constexpr auto HEALTH_ATTEMPT_LIMIT = std::chrono::seconds(2);
inline constexpr std::string_view INSTALLED_MARKER = ".installed";
// What a failed install or migration step writes of its standard error: its last lines
// within this many bytes.
inline constexpr std::size_t STEP_ERROR_TAIL_BYTES = 64 * 1024;

// Where the server comes from and where its installed copy goes; normally the folders the
// setup step recorded.
struct ServerFolders {
  std::optional<std::filesystem::path> resource;
  std::optional<std::filesystem::path> runtime;
};
ServerFolders recorded_server_folders();

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Makes the place the current server: "this-computer" starts this computer's server when it
// isn't running; any other place is checked and chosen as a web address.
boost::asio::awaitable<std::expected<void, std::string>> use_server(App& app, std::string place);
boost::asio::awaitable<std::expected<void, std::string>> use_server(App& app, std::string place,
                                                                    ServerFolders folders);

// Two of its callers: the start-up task and the place switch of window main.
boost::asio::awaitable<void> start_local_at_launch(App& app);
boost::asio::awaitable<void> switch_server(App& app, std::string place);

void stop_this_computer(App& app);
bool this_computer_running(const App& app);

// 32 lowercase hexadecimal digits from two 64-bit numbers of the system's random source.
std::string new_local_key();

// The port to try first: the saved one when it can be bound, else the first free one of
// 47310 to 47359, else the system's, else 47310.
std::uint16_t choose_local_port(std::optional<std::uint16_t> saved,
                                const std::function<bool(std::uint16_t)>& can_bind,
                                const std::function<std::optional<std::uint16_t>()>& system_port);
// Whether a listening socket can be bound on 127.0.0.1 at the port; the socket is closed.
bool can_bind_loopback(std::uint16_t port);
std::optional<std::uint16_t> system_loopback_port();

// The eight variables the server and its migrations get.
EnvPairs server_env(const std::filesystem::path& data_folder, const std::string& key,
                    std::uint16_t port, std::string name, std::string path);

platform::SpawnCommand server_command(const std::filesystem::path& bun,
                                      const std::filesystem::path& server_folder, EnvPairs env,
                                      std::string script);

// Writes every line of the server's standard error as "[mirl] this computer: <line>".
boost::asio::awaitable<void> log_child_lines(platform::UniqueFd stream);

// Copies folders and regular files. A link is followed only when it leads to a file inside
// the source; anything else that is no file or folder stops the copy.
std::expected<void, std::string> copy_dir_all(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

}  // namespace mirl
