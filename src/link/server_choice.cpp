/*
 * Makes an address the current server after checking it. choose_server checks the address with
 * check_web_address and goes on with the text that call returns. It requires GET /health to answer
 * with an object whose ok is true. It then saves the choice through remember_choice, sets
 * Server.current, and reopens window main only when the server changed. names_this_computer and
 * next_remote_server sort the saved addresses into those on this computer and remote ones.
 */
#include "link/server_choice.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/text.hpp"
#include "desktop/config.hpp"
#include "desktop/main_window.hpp"
#include "link/server.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "net/web_address.hpp"
#include "shell/shell.hpp"

namespace mirl {

boost::asio::awaitable<std::expected<std::string, std::string>> choose_server(App& app,
                                                                              std::string address) {
  auto checked = check_web_address(address);
  if (!checked) co_return std::unexpected(checked.error());
  std::string chosen = *checked;

  net::HttpClient health_client{std::chrono::milliseconds(HEALTH_CHECK_LIMIT)};
  // A reply whose body breaks off still answered; its body then counts as null.
  net::HttpRequest request{.method = "GET", .url = chosen + "/health", .keep_cut_reply = true};
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto check = net::co_send(std::move(health_client), std::move(request));
  auto reply = co_await std::move(check);
  if (!reply) {
    co_return std::unexpected(fill(
        "Nothing answered at {}. Check the address and that the server is running.", {chosen}));
  }
  auto body = reply->body_failure
                  ? nlohmann::json(nullptr)
                  : nlohmann::json::parse(reply->body.begin(), reply->body.end(), nullptr, false);
  // ok must be JSON true exactly; "ok": 1 or "ok": "true" fail.
  if (!body.is_object() || !body.contains("ok") || body["ok"] != true) {
    co_return std::unexpected(fill("{} answered, but it isn't a Mirl server", {chosen}));
  }

  Config config = load_config(app);
  // Worked out before remember_choice overwrites config.server.
  bool changed = !config.server || *config.server != chosen;
  remember_choice(config, chosen);
  // Saving comes before setting the current server, so a failed save leaves the current server as
  // it was.
  if (auto saved = save_config(app, config); !saved) co_return std::unexpected(saved.error());
  app.state<Server>().current.set(chosen);

  if (changed) {
    if (auto reopened = reopen_main_window(app); !reopened) {
      co_return std::unexpected(reopened.error());
    }
  } else {
    // The same server: window main is only shown again, posted to the main thread.
    app.shell().post_to_main([&app] { show_main_window(app); });
  }
  co_return chosen;
}

// With server A and list [B, C], choosing C gives server C and list [A, B]. THIS_COMPUTER is never
// added to the list, and an old server already listed is not added twice.
void remember_choice(Config& config, const std::string& chosen) {
  const auto& old = config.server;
  if (old && *old != chosen && *old != THIS_COMPUTER &&
      std::ranges::find(config.servers, *old) == config.servers.end()) {
    config.servers.insert(config.servers.begin(), *old);
  }
  std::erase(config.servers, chosen);
  config.server = chosen;
}

bool names_this_computer(std::string_view address) {
  // A plain parse: no "http://" is assumed, so "localhost:3000" is a scheme and a path.
  auto url = net::parse_url(address);
  if (!url || !url->host) return false;
  const net::Host& host = *url->host;
  if (host.text == "localhost") return true;
  // Any 127.x address counts, e.g. 127.0.0.5.
  if (host.kind == net::HostKind::ipv4) return host.text.starts_with("127.");
  if (host.kind == net::HostKind::ipv6) return host.text == "[::1]";
  return false;
}

std::optional<RemoteServer> next_remote_server(const std::vector<std::string>& servers,
                                               std::size_t from) {
  for (std::size_t at = from; at < servers.size(); ++at) {
    // The position lets a caller resume the search from position + 1.
    if (!names_this_computer(servers[at])) return RemoteServer{servers[at], at};
  }
  return std::nullopt;
}

}  // namespace mirl
