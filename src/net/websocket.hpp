#pragma once
// A WebSocket client (ws and wss) on the run time, for the live connection to the server.
// wss is verified against the system's certificate store and the address's host.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirl::net {

// The server's live messages are small JSON objects; anything larger ends the connection
// before it is buffered.
inline constexpr std::size_t max_websocket_message = 1024 * 1024;

// Beast's suggested limit for a client's handshake: a server that accepts and never answers
// must not hold the connection forever.
inline constexpr std::chrono::seconds websocket_handshake_limit{30};

struct WebSocketOptions {
  std::size_t max_message = max_websocket_message;
  // Connecting, TLS and the upgrade, together.
  std::chrono::steady_clock::duration handshake_limit = websocket_handshake_limit;
  // Certificates trusted in place of the system's store (tests only).
  std::optional<std::filesystem::path> trust_file;
};

// Where a ws or wss address leads.
struct WebSocketTarget {
  bool secure = false;
  std::string host;         // to connect to and to verify; an IPv6 address without brackets
  std::string port;         // 80 or 443 when the address gives none
  std::string host_header;  // host and port as the address writes them
  std::string target;       // path and query of the upgrade request
};

// The address as a request the client can make, or the client's reason why not.
std::expected<WebSocketTarget, std::string> websocket_target(std::string_view address);

struct WebSocketMessage {
  enum class Kind { text, binary, closed };  // closed: a Close frame or the end of the stream
  Kind kind = Kind::closed;
  std::string text;
};

class WebSocket {
 public:
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // Connects and upgrades with the standard headers plus `headers`, in that order. The
  // failure is the client's text.
  static boost::asio::awaitable<std::expected<WebSocket, std::string>> connect(
      WebSocketTarget target, std::vector<std::pair<std::string, std::string>> headers,
      WebSocketOptions options = {});

  // The next whole message. Pings and pongs from the server are answered or dropped inside.
  boost::asio::awaitable<std::expected<WebSocketMessage, std::string>> read();

  // A ping with an empty payload, concurrently with read(); its outcome is not reported.
  boost::asio::awaitable<void> ping();

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirl::net
