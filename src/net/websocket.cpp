/*
 * Opens and reads WebSocket connections, over plain TCP or TLS, as Asio coroutines.
 * websocket_target checks a ws or wss address and splits it into host, port, Host header and
 * request target. WebSocket::connect resolves the host, builds a TLS context for wss and runs
 * open, which connects, does the TLS handshake with host checks and then the upgrade. Impl holds
 * the stream in a variant, so read and ping pick the plain or TLS stream on each call and share
 * the templated helpers. Failures come back as texts.
 */
#include "net/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <type_traits>
#include <variant>

#include "net/http.hpp"

namespace mirl::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using asio::ip::tcp;

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<ssl::stream<beast::tcp_stream>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// as_tuple hands each awaited operation's error code back in a tuple instead of throwing, so every
// step checks its own code.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  });
  return out;
}

// The context is returned on the heap because the TLS stream keeps a reference to it for its whole
// life.
std::expected<std::unique_ptr<ssl::context>, std::string> tls_context(
    const std::optional<std::filesystem::path>& trust_file) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code error;
  context->set_verify_mode(ssl::verify_peer, error);
  if (!error) {
    // Either the given trust file or the system's default paths; the first error stops further
    // steps.
    if (trust_file) {
      context->load_verify_file(trust_file->string(), error);
    } else {
      context->set_default_verify_paths(error);
    }
  }
  if (error) return std::unexpected("Can't load the trusted certificates: " + error.message());
  // Refuses any protocol version below TLS 1.2.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

// Names go out as SNI and are matched against the certificate's names; addresses against
// its IP entries.
bool expect_host(SSL* ssl, const std::string& host) {
  boost::system::error_code not_an_address;
  (void)asio::ip::make_address(host, not_an_address);
  if (!not_an_address) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  // Wildcards must be whole labels: "*.example.com" can match, "w*.example.com" can't.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string tls_failure(SSL* ssl, const boost::system::error_code& error) {
  // After a failed handshake, a failed certificate check outranks the socket error's text.
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    return std::string("The server's certificate isn't trusted: ") +
           X509_verify_cert_error_string(verdict);
  }
  return error.message();
}

bool is_end_of_stream(const boost::system::error_code& error) {
  // Every way the peer can end the stream, including TLS closed without close_notify.
  return error == ws::error::closed || error == http::error::end_of_stream ||
         error == asio::error::eof || error == ssl::error::stream_truncated;
}

template <class Stream>
asio::awaitable<std::expected<void, std::string>> open(Stream& socket,
                                                       const tcp::resolver::results_type& endpoints,
                                                       const WebSocketTarget& target,
                                                       const Headers& headers,
                                                       const WebSocketOptions& options) {
  auto& transport = beast::get_lowest_layer(socket);
  // One deadline covers connect, TLS and upgrade together; it is set once and cleared only after
  // the upgrade.
  transport.expires_after(options.handshake_limit);
  auto [connect_error, endpoint] = co_await transport.async_connect(endpoints, as_result);
  if (connect_error) co_return std::unexpected(connect_error.message());

  // Decided at compile time; plain streams skip the TLS steps.
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    SSL* ssl = socket.next_layer().native_handle();
    // The host is set before the handshake so SNI goes out with it and the verification checks the
    // right name.
    if (!expect_host(ssl, target.host)) {
      co_return std::unexpected("Can't check the certificate of " + target.host);
    }
    auto [tls_error] =
        co_await socket.next_layer().async_handshake(ssl::stream_base::client, as_result);
    if (tls_error) co_return std::unexpected(tls_failure(ssl, tls_error));
  }

  // A message longer than max_message fails the read.
  socket.read_message_max(options.max_message);
  // The decorator copies the headers, since the lambda is called during the upgrade request.
  socket.set_option(ws::stream_base::decorator([headers](ws::request_type& request) {
    for (const auto& [name, value] : headers) request.insert(name, value);
  }));
  ws::response_type response;
  auto [upgrade_error] =
      co_await socket.async_handshake(response, target.host_header, target.target, as_result);
  // The server answered without switching protocols; its status is added, for example "(HTTP
  // 403)".
  if (upgrade_error == ws::error::upgrade_declined) {
    co_return std::unexpected(upgrade_error.message() + " (HTTP " +
                              std::to_string(response.result_int()) + ")");
  }
  if (upgrade_error) co_return std::unexpected(upgrade_error.message());
  // From here on only the reading side notices a dead connection.
  transport.expires_never();
  co_return std::expected<void, std::string>{};
}

template <class Stream>
asio::awaitable<std::expected<WebSocketMessage, std::string>> read_from(
    Stream& socket, beast::flat_buffer& buffer) {
  auto [error, size] = co_await socket.async_read(buffer, as_result);
  if (error) {
    // A Close frame came, even when tearing the connection down failed after it.
    if (is_end_of_stream(error) || socket.reason().code != ws::close_code::none) {
      co_return WebSocketMessage{};
    }
    co_return std::unexpected(error.message());
  }
  // Binary payloads keep only their kind; the bytes are not copied out.
  if (!socket.got_text()) co_return WebSocketMessage{.kind = WebSocketMessage::Kind::binary};
  co_return WebSocketMessage{.kind = WebSocketMessage::Kind::text,
                             .text = beast::buffers_to_string(buffer.data())};
}

template <class Stream>
asio::awaitable<void> ping_on(Stream& socket) {
  // Ping failures are dropped; a dead connection shows up at the next read.
  auto [ignored] = co_await socket.async_ping({}, as_result);
  (void)ignored;
}

}  // namespace

struct WebSocket::Impl {
  // The buffer's maximum size is max_message.
  explicit Impl(std::size_t max_message) : buffer(max_message) {}
  std::unique_ptr<ssl::context> tls;  // declared first: outlives the stream that uses it
  // monostate until connect emplaces the plain or TLS stream.
  std::variant<std::monostate, PlainStream, TlsStream> stream;
  beast::flat_buffer buffer;
};

std::expected<WebSocketTarget, std::string> websocket_target(std::string_view address) {
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return std::unexpected("Invalid WebSocket address: " + parsed.error().message());
  const auto& url = *parsed;
  WebSocketTarget target;
  const std::string scheme = lower(url.scheme());
  if (scheme != "ws" && scheme != "wss") {
    return std::unexpected("Not a WebSocket address (scheme " + scheme + ")");
  }
  target.secure = scheme == "wss";
  // Both address forms are written back by to_string. Other host kinds leave the host empty and
  // are refused below.
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      target.host = url.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      target.host = url.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      // An escaped name could hide bytes that no host name holds.
      if (url.encoded_host().find('%') != std::string_view::npos) {
        return std::unexpected("Invalid host in the WebSocket address");
      }
      target.host = std::string(url.encoded_host());
      break;
    default:
      break;
  }
  if (target.host.empty()) return std::unexpected("The WebSocket address has no host");
  if (url.has_port() && !url.port().empty()) {
    const std::string_view port = url.port();
    unsigned number = 0;
    // The whole text must be digits, from 1 to 65535; the text is kept as written for the
    // resolver.
    auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (failed != std::errc() || end != port.data() + port.size() || number == 0 ||
        number > 65535) {
      return std::unexpected("Invalid port in the WebSocket address");
    }
    target.port = std::string(port);
  } else {
    target.port = target.secure ? "443" : "80";
  }
  if (url.has_fragment()) return std::unexpected("A WebSocket address can't have a fragment");
  target.host_header = std::string(url.encoded_host_and_port());
  target.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.target += "?" + std::string(url.encoded_query());
  return target;
}

// Defined here, where Impl is complete, so unique_ptr<Impl> can be moved and destroyed.
WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<std::expected<WebSocket, std::string>> WebSocket::connect(
    WebSocketTarget target, std::vector<std::pair<std::string, std::string>> headers,
    WebSocketOptions options) {
  for (const auto& [name, value] : headers) {
    // Header values are checked before any network work.
    if (!is_header_value(value)) co_return std::unexpected("Invalid value for the header " + name);
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(target.host, target.port, as_result);
  if (resolve_error) co_return std::unexpected(resolve_error.message());

  auto impl = std::make_unique<Impl>(options.max_message);
  std::expected<void, std::string> opened;
  if (target.secure) {
    auto tls = tls_context(options.trust_file);
    if (!tls) co_return std::unexpected(tls.error());
    // The context moves into Impl before the stream is built on it, so both live and die together.
    impl->tls = std::move(*tls);
    auto& socket = impl->stream.emplace<TlsStream>(executor, *impl->tls);
    auto opening = open(socket, endpoints, target, headers, options);
    opened = co_await std::move(opening);
  } else {
    auto& socket = impl->stream.emplace<PlainStream>(executor);
    auto opening = open(socket, endpoints, target, headers, options);
    opened = co_await std::move(opening);
  }
  // On failure impl is destroyed, closing the stream it holds.
  if (!opened) co_return std::unexpected(opened.error());
  co_return WebSocket(std::move(impl));
}

asio::awaitable<std::expected<WebSocketMessage, std::string>> WebSocket::read() {
  // Each read starts with an empty buffer; the last message's text was already copied into its own
  // string.
  impl_->buffer.consume(impl_->buffer.size());
  if (auto* plain = std::get_if<PlainStream>(&impl_->stream)) {
    auto reading = read_from(*plain, impl_->buffer);
    co_return co_await std::move(reading);
  }
  // Not plain means TLS: connect emplaces one of the two before any WebSocket is made.
  auto reading = read_from(std::get<TlsStream>(impl_->stream), impl_->buffer);
  co_return co_await std::move(reading);
}

asio::awaitable<void> WebSocket::ping() {
  if (auto* plain = std::get_if<PlainStream>(&impl_->stream)) {
    auto pinging = ping_on(*plain);
    co_await std::move(pinging);
  } else {
    auto pinging = ping_on(std::get<TlsStream>(impl_->stream));
    co_await std::move(pinging);
  }
}

}  // namespace mirl::net
