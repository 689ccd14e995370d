#pragma once
// The fixture server (tests/fixtures/server on Bun) as a child process of one test: started on
// a free loopback port, scripted and read through its control API, killed with the object.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "platform/child_process.hpp"

namespace mirl::testing {

// A key and certificate (PEM files) that make the fixture speak HTTPS and wss.
struct FixtureTls {
  std::filesystem::path key;
  std::filesystem::path cert;
};

// A self-signed certificate for the name localhost only, made in `dir` with openssl.
FixtureTls make_fixture_certificate(const std::filesystem::path& dir);

class FixtureServer {
 public:
  // Starts Bun on the fixture and waits up to 10 s for its port; throws when it can't. Over
  // TLS the control API stays on plain HTTP.
  explicit FixtureServer(std::optional<FixtureTls> tls = std::nullopt);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>" ("https://…" over TLS)

  // Scripts replies: {method?, path, status?, reason?, json? | body? | base64?, headers?,
  // delay_ms?, close?, chunked?, hang?, cut_at?, stall_at?, times?, repeat?}. The newest
  // matching rule wins. hang: no answer ever; cut_at/stall_at: n: the head and n bytes of the
  // body, then the connection drops / stays silent; repeat: n: the body n times over.
  void script(const nlohmann::json& rule);
  // Every request received other than control calls, oldest first: method, path (with the
  // query), headers (lower-case names), body, base64, time.
  nlohmann::json requests();
  void reset();
  // A text frame to every open WebSocket; the number of sockets it went to.
  int ws_send(const std::string& text);
  // A frame of text repeated `repeat` times; opcode "text", "binary", "ping" or "pong".
  int ws_send(const std::string& text, std::size_t repeat, const std::string& opcode);
  // A Close frame to every open WebSocket (abrupt: its connection reset right after), or
  // (drop) the end of its connection without one.
  int ws_close(bool abrupt = false);
  int ws_drop();
  // The WebSocket connections so far: path, headers, raw_headers, open, pings, texts.
  nlohmann::json sockets();
  // The stored meeting parts: base64 of each by "<meeting>/<n>", the meeting id as sent.
  nlohmann::json parts();

 private:
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json* body);

  platform::ChildProcess process_;
  int stdin_fd_ = -1;  // closing it ends the server even if the test dies
  int stdout_fd_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  bool secure_ = false;
  net::HttpClient client_;
};

}  // namespace mirl::testing
