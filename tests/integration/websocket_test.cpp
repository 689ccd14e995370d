// wss against the fixture server over TLS, with a certificate made for the test: verified
// against the trusted certificates and the address's host.

#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include "fixture_server.hpp"
#include "runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

struct SecureWebSocketTest : ::testing::Test {
  testing::TempDir dir;
  // Members are built in declaration order, so the temporary directory exists before the
  // certificate is written into it, and the certificate exists before the fixture server that
  // serves it.
  testing::FixtureTls tls = testing::make_fixture_certificate(dir.path());
  testing::FixtureServer fixture{tls};
  runtime::Runtime runtime{1, 1};

  std::expected<net::WebSocket, std::string> connect(const std::string& host,
                                                     std::optional<std::filesystem::path> trust) {
    // The host goes into the address, so it is also the name the certificate is checked against;
    // the port is whichever one the fixture server is listening on.
    auto target =
        net::websocket_target("wss://" + host + ":" + std::to_string(fixture.port()) + "/ws");
    EXPECT_TRUE(target);
    net::WebSocketOptions options;
    // No trust file means only the trusted certificates are consulted, and the fixture's
    // certificate is not among them.
    options.trust_file = std::move(trust);
    // The connect coroutine is run to completion on the runtime, so the result is already settled
    // when this returns.
    return runtime.block_on(
        net::WebSocket::connect(*target, {{"Cookie", "mirl_session=x"}}, options));
  }
};

TEST_F(SecureWebSocketTest, ASelfSignedCertificateIsRefused) {
  auto socket = connect("localhost", std::nullopt);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error(), "The server's certificate isn't trusted: self-signed certificate");
  // The handshake fails before any upgrade request reaches the fixture, so it records no socket.
  EXPECT_TRUE(fixture.sockets().empty());
}

TEST_F(SecureWebSocketTest, ATrustedCertificateForTheHostCarriesMessages) {
  auto socket = connect("localhost", tls.cert);
  ASSERT_TRUE(socket) << socket.error();
  // The count is how many sockets the fixture sent to; 1 shows exactly this connection was
  // upgraded.
  ASSERT_EQ(fixture.ws_send("hello over TLS"), 1);
  auto message = runtime.block_on(socket->read());
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->kind, net::WebSocketMessage::Kind::text);
  EXPECT_EQ(message->text, "hello over TLS");
  // The Host header carries the name and port the client dialled.
  EXPECT_EQ(fixture.sockets().at(0)["headers"]["host"],
            "localhost:" + std::to_string(fixture.port()));
}

TEST_F(SecureWebSocketTest, ACertificateForAnotherHostIsRefused) {
  // The certificate is trusted, but the literal address isn't one it was made for, so the host
  // check refuses it.
  auto socket = connect("127.0.0.1", tls.cert);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error(), "The server's certificate isn't trusted: IP address mismatch");
  EXPECT_TRUE(fixture.sockets().empty());
}

}  // namespace
}  // namespace mirl
