#pragma once
// The fixture server (tests/fixtures/server on Bun) as a child process of one test: started on
// a free loopback port, scripted and read through its control API, killed with the object.

#include <nlohmann/json.hpp>
#include <string>

#include "net/http.hpp"
#include "platform/child_process.hpp"

namespace mirl::testing {

class FixtureServer {
 public:
  // Starts Bun on the fixture and waits up to 10 s for its port; throws when it can't.
  FixtureServer();
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // Scripts replies: {method?, path, status?, reason?, json? | body? | base64?, headers?,
  // delay_ms?, close?, chunked?, hang?, cut_at?, stall_at?, times?}. The newest matching rule
  // wins. hang: no answer ever; cut_at/stall_at: n: the head and n bytes of the body, then the
  // connection drops / stays silent.
  void script(const nlohmann::json& rule);
  // Every request received other than control calls, oldest first: method, path (with the
  // query), headers (lower-case names), body, base64, time.
  nlohmann::json requests();
  void reset();
  // A text frame to every open WebSocket; the number of sockets it went to.
  int ws_send(const std::string& text);
  // The WebSocket connections so far: path, headers, open, pings, texts.
  nlohmann::json sockets();

 private:
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json* body);

  platform::ChildProcess process_;
  int stdin_fd_ = -1;  // closing it ends the server even if the test dies
  int stdout_fd_ = -1;
  int port_ = 0;
  net::HttpClient client_;
};

}  // namespace mirl::testing
