/*
 * Builds the signed-in HTTP requests the program sends to the current server. The session is
 * borrowed from window main's cookies. session_cookie_header asks the shell for the cookies of the
 * server URL and, when those lack a session cookie, for all cookies whose domain is the host, then
 * joins them into one Cookie header. signed_in_request adds that header and the Origin,
 * send_for_json runs the transfer on the blocking pool, and reply_to_json turns status and body
 * into JSON or a text for the user. api_get and api_post chain these steps in that order.
 */
#include "link/server.hpp"

#include "app/app.hpp"
#include "app/text.hpp"
#include "net/origin.hpp"
#include "runtime/runtime.hpp"

namespace mirl {
namespace {

bool is_session_cookie(const Cookie& cookie) {
  // Either name counts as a session.
  return cookie.name == "mirl_session" || cookie.name == "mirl_cloud";
}

bool has_session_cookie(const std::vector<Cookie>& cookies) {
  return std::ranges::any_of(cookies, is_session_cookie);
}

}  // namespace

std::string sign_in_text() {
  return fill("Sign in to Mirl first: open Mirl from {} and sign in", {"the tray"});
}

std::optional<std::string> current_server(const App& app) {
  return app.state<Server>().current.get();
}

std::optional<std::string> cookie_header_from(const std::vector<Cookie>& for_url,
                                              const std::vector<Cookie>& all,
                                              std::string_view host) {
  // URL cookies are taken whole when they hold a session. Otherwise only cookies whose domain,
  // with leading dots removed, equals the host exactly are taken, so ".host" matches "host" but
  // subdomains do not. Cookies with an empty domain are skipped. Order is kept, as in "a=1;
  // mirl_session=…".
  std::vector<Cookie> chosen;
  if (has_session_cookie(for_url)) {
    chosen = for_url;
  } else {
    for (const Cookie& cookie : all) {
      std::string_view domain = cookie.domain;
      while (domain.starts_with('.')) domain.remove_prefix(1);
      if (!cookie.domain.empty() && domain == host) chosen.push_back(cookie);
    }
    if (!has_session_cookie(chosen)) return std::nullopt;
  }
  std::string header;
  for (const Cookie& cookie : chosen) {
    if (!header.empty()) header += "; ";
    header += cookie.name + "=" + cookie.value;
  }
  return header;
}

std::optional<std::string> session_cookie_header(App& app) {
  auto server = current_server(app);
  if (!server) return std::nullopt;
  auto host = net::origin_host(*server);
  if (!host) return std::nullopt;
  // Without window main there are no cookies to ask for: both queries fail.
  Shell& shell = app.shell();
  auto for_url = shell.cookies_for_url("main", *server);
  if (!for_url) return std::nullopt;
  // The session is already present, so the all-cookies query is skipped and an empty list is
  // passed.
  if (has_session_cookie(*for_url)) return cookie_header_from(*for_url, {}, *host);
  auto all = shell.all_cookies("main");
  if (!all) return std::nullopt;
  return cookie_header_from(*for_url, *all, *host);
}

boost::asio::awaitable<std::optional<std::string>> read_session_cookie(App& app) {
  // The shell answers from its copy of the cookies at once: neither the blocking pool nor
  // the main thread is needed.
  try {
    co_return session_cookie_header(app);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Fails with NOT_CONNECTED_TEXT when no server is set, or with the sign-in text when there is no
// session. The URL is joined by plain concatenation, so the path carries its own leading slash, as
// in "/api/state".
boost::asio::awaitable<std::expected<PreparedRequest, std::string>> signed_in_request(
    App& app, std::string method, std::string path) {
  auto server = current_server(app);
  if (!server) co_return std::unexpected(std::string(NOT_CONNECTED_TEXT));
  std::optional<std::string> cookie = co_await read_session_cookie(app);
  if (!cookie) co_return std::unexpected(sign_in_text());
  PreparedRequest prepared{.client = app.state<Server>().client,
                           .request = {.method = std::move(method), .url = *server + path}};
  prepared.request.headers.emplace_back("Cookie", std::move(*cookie));
  prepared.request.headers.emplace_back("Origin", *server);
  co_return prepared;
}

std::expected<nlohmann::json, std::string> reply_to_json(const net::HttpReply& reply) {
  // A body cut off counts as null even where the part that came parses.
  nlohmann::json body = nullptr;
  if (!reply.body_failure) {
    body = nlohmann::json::parse(reply.body.begin(), reply.body.end(), nullptr, false);
    if (body.is_discarded()) body = nullptr;
  }
  // 401 is checked first, whatever the body holds.
  if (reply.status == 401) return std::unexpected(sign_in_text());
  // Any other non-2xx status takes the "error" string from an object body, so 403 with
  // {"error":"No"} gives "No"; otherwise the generic text. A 2xx reply returns the body, which is
  // null when it was empty, cut off or unparsable.
  if (reply.status < 200 || reply.status > 299) {
    if (body.is_object()) {
      auto error = body.find("error");
      if (error != body.end() && error->is_string()) {
        return std::unexpected(error->get<std::string>());
      }
    }
    return std::unexpected(std::string(COULDNT_DO_THAT_TEXT));
  }
  return body;
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_for_json(
    PreparedRequest prepared) {
  // Once the reply's head is in, the status decides, whatever became of the body.
  prepared.request.keep_cut_reply = true;
  auto transfer =
      runtime::run_blocking([&prepared] { return prepared.client->send(prepared.request); });
  auto reply = co_await std::move(transfer);
  // Transport failures carry the client's error text after a fixed prefix.
  if (!reply) co_return std::unexpected("Can't reach Mirl: " + reply.error());
  co_return reply_to_json(*reply);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> api_get(App& app,
                                                                           std::string path) {
  // Each task is named before it is awaited: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto prepare = signed_in_request(app, "GET", std::move(path));
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto send = send_for_json(std::move(*prepared));
  co_return co_await std::move(send);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> api_post(App& app,
                                                                            std::string path,
                                                                            nlohmann::json body) {
  auto prepare = signed_in_request(app, "POST", std::move(path));
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return std::unexpected(prepared.error());
  // The JSON body goes on after the Cookie and Origin headers are already set.
  net::set_json_body(prepared->request, body);
  auto send = send_for_json(std::move(*prepared));
  co_return co_await std::move(send);
}

}  // namespace mirl
