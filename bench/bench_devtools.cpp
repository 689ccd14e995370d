/*
 * Runs one JavaScript expression in a web engine page through its DevTools endpoint.
 * devtools_evaluate first asks the endpoint's HTTP side for /json/list, takes the first entry of
 * type "page" whose address starts with the given prefix, and splits its WebSocket debugger
 * address with split_ws_url. It then drives the evaluate coroutine on an io_context of its own for
 * at most `limit`: the coroutine connects, sends a single Runtime.evaluate call with id 1 and
 * reads until the reply with that id arrives. Protocol errors, script exceptions, failed
 * connections and timeouts all come back as error text; free_port is used before the engine
 * starts, to choose the port it will listen on.
 */
#include "bench_devtools.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <optional>

#include "net/http.hpp"

namespace mirl::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The handshake needs host and port apart; `target` keeps the path with its leading '/'.
struct Endpoint {
  std::string host;
  std::string port;
  std::string target;
};

// "ws://127.0.0.1:9222/devtools/page/ID" in parts.
std::optional<Endpoint> split_ws_url(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  const auto authority = url.substr(0, slash);
  const auto colon = authority.rfind(':');
  // Both are checked only here: with no '/', substr(0, npos) takes the whole rest as authority, so
  // an address lacking either a path or a port gives nullopt.
  if (slash == std::string_view::npos || colon == std::string_view::npos) return std::nullopt;
  return Endpoint{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)),
                  std::string(url.substr(slash))};
}

// Parameters are taken by value so they live in the coroutine frame after devtools_evaluate's
// temporaries are gone.
asio::awaitable<nlohmann::json> evaluate(Endpoint at, std::string expression) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  websocket::stream<beast::tcp_stream> ws(executor);
  auto found = co_await resolver.async_resolve(at.host, at.port, asio::use_awaitable);
  co_await beast::get_lowest_layer(ws).async_connect(found, asio::use_awaitable);
  co_await ws.async_handshake(at.host + ":" + at.port, at.target, asio::use_awaitable);
  const nlohmann::json call = {
      {"id", 1},
      {"method", "Runtime.evaluate"},
      {"params", {{"expression", expression}, {"returnByValue", true}}},
  };
  const std::string text = call.dump();
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
  // Events and any message without id 1 are skipped; the loop ends with the reply, or with a
  // thrown read error that the completion handler turns into error text.
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    // With exceptions off, text that is not JSON parses to a discarded value that is not an
    // object, so it is skipped too.
    auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (message.is_object() && message.value("id", 0) == 1) {
      // The engine drops the connection without a close frame of its own: not a failure.
      co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      co_return message;
    }
  }
}

}  // namespace

// Binding port 0 lets the kernel choose; getsockname reads the choice back. 0 when socket, bind or
// getsockname fails; another program may take the port between close and the engine's bind.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::expected<nlohmann::json, std::string> devtools_evaluate(int port, std::string_view url_prefix,
                                                             const std::string& expression,
                                                             std::chrono::milliseconds limit) {
  net::HttpClient client(limit);
  net::HttpRequest list{.method = "GET",
                        .url = "http://127.0.0.1:" + std::to_string(port) + "/json/list",
                        .headers = {},
                        .body = {},
                        .limit = {}};
  // The listing is bounded by `limit`, and the evaluation below by `limit` again, so a call can
  // take up to twice that.
  auto reply = client.send(list);
  if (!reply) return std::unexpected("DevTools list: " + reply.error());
  auto pages = nlohmann::json::parse(reply->body_text(), nullptr, false);
  std::optional<Endpoint> endpoint;
  if (pages.is_array()) {
    for (const auto& page : pages) {
      if (page.value("type", "") == "page" && page.value("url", "").starts_with(url_prefix)) {
        endpoint = split_ws_url(page.value("webSocketDebuggerUrl", ""));
        if (endpoint) break;
      }
    }
  }
  if (!endpoint) return std::unexpected("no page at " + std::string(url_prefix) + " yet");

  asio::io_context io;
  std::optional<std::expected<nlohmann::json, std::string>> outcome;
  // The handler receives either the coroutine's exception or its message; it writes `outcome`,
  // which lives in this frame and is only read after run_for returns.
  asio::co_spawn(io, evaluate(std::move(*endpoint), expression),
                 [&outcome](std::exception_ptr failure, nlohmann::json message) {
                   if (!failure) {
                     outcome = std::move(message);
                     return;
                   }
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     outcome = std::unexpected(std::string("DevTools: ") + e.what());
                   }
                 });
  // run_for returns after `limit` even when the coroutine is still waiting, leaving `outcome`
  // empty.
  io.run_for(limit);
  if (!outcome) return std::unexpected("DevTools: no answer in time");
  if (!*outcome) return *outcome;
  const auto& message = **outcome;
  if (message.contains("error")) return std::unexpected("DevTools: " + message["error"].dump());
  const auto& result = message["result"];
  if (result.contains("exceptionDetails")) {
    return std::unexpected("the script threw: " + result["exceptionDetails"].dump());
  }
  // returnByValue puts the value at result.result.value; a result without one, as for undefined,
  // gives a null JSON value.
  return result["result"].value("value", nlohmann::json());
}

}  // namespace mirl::bench
