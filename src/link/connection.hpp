#pragma once
// The live connection to the current server: state over HTTP, then a WebSocket whose
// messages become notifications and thread statuses, retried with a growing wait.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/websocket.hpp"
#include "runtime/runtime.hpp"

namespace mirl {

class App;

inline constexpr std::chrono::seconds PING_INTERVAL{25};
inline constexpr int MAX_BACKOFF_SECONDS = 15;
inline constexpr std::chrono::seconds NOTIFY_QUIET_TIME{10};

// Brings the tray's needs count up to date from Server.threads.
void notify_tray_changed(App& app);

// What the connection depends on beyond the App: the program's time and values by default;
// tests move the clock and shorten the waits.
struct ConnectionSettings {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep =
      runtime::sleep_for;
  std::chrono::steady_clock::duration ping_interval = PING_INTERVAL;
  net::WebSocketOptions websocket;
  std::function<void(App&)> tray_changed = notify_tray_changed;
};

// Never returns: one attempt after another, with the back-off between them.
boost::asio::awaitable<void> run_server_connection(App& app);
boost::asio::awaitable<void> run_server_connection(App& app, ConnectionSettings settings);

// One attempt; the text says why it ended. Runs on a strand: the reader and the pinger
// share the socket.
boost::asio::awaitable<std::string> server_connection(App& app, const ConnectionSettings& settings);

// Shows the notification unless its tag was shown less than 10 s ago.
boost::asio::awaitable<void> notify_throttled(App& app, std::string tag, std::string title,
                                              std::string body);
boost::asio::awaitable<void> notify_throttled(App& app, std::string tag, std::string title,
                                              std::string body, const ConnectionSettings& settings);

// The pure parts.

// "http" becomes "ws" (and "https" "wss") in the server address.
std::string websocket_address(std::string_view server, std::string_view system);

// The wait after the next attempt: doubled, at most 15.
int next_backoff(int backoff);

// Whether a notification last shown at `last` stays quiet at `now`.
bool within_quiet_time(std::chrono::steady_clock::time_point last,
                       std::chrono::steady_clock::time_point now);

struct StateReply {
  std::map<std::string, std::string> bots;     // id to name
  std::map<std::string, std::string> threads;  // id to status
};
StateReply read_state_reply(const nlohmann::json& reply);

struct NotifyMessage {
  std::string tag;
  std::string title;
  std::string body;
};
struct ThreadMessage {
  std::string id;
  std::string status;
};
struct ApprovalMessage {
  std::optional<std::string> bot_id;
  std::string thread_id;
  std::string summary;
};
// monostate: a frame the program ignores.
using SocketMessage = std::variant<std::monostate, NotifyMessage, ThreadMessage, ApprovalMessage>;
SocketMessage read_socket_message(std::string_view text);

}  // namespace mirl
