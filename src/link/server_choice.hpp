#pragma once
// Choosing the server: the health check, the saved list, the current server; and which
// saved addresses name this computer.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirl {

class App;
struct Config;

inline constexpr std::chrono::seconds HEALTH_CHECK_LIMIT{8};

// Checks the address with /health and makes it the current server; answers the address in
// origin form or the failure text.
boost::asio::awaitable<std::expected<std::string, std::string>> choose_server(App& app,
                                                                              std::string address);

// The record after choosing `chosen`: the old server moves to the front of the saved list,
// the chosen one leaves it.
void remember_choice(Config& config, const std::string& chosen);

// True for localhost, 127.x.x.x and ::1; an address that doesn't parse counts as remote.
bool names_this_computer(std::string_view address);

struct RemoteServer {
  std::string address;
  std::size_t position;  // where it stands in the list
};

// The first saved address at or after `from` that does not name this computer.
std::optional<RemoteServer> next_remote_server(const std::vector<std::string>& servers,
                                               std::size_t from);

}  // namespace mirl
