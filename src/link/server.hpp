#pragma once
// The current server and the signed-in requests that every other part sends to it. The
// session is a cookie of window main's web view; requests borrow it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/locked.hpp"
#include "net/http.hpp"
#include "shell/shell.hpp"

namespace mirl {

class App;

inline constexpr std::chrono::seconds SIGNED_IN_REQUEST_LIMIT{60};
inline constexpr std::string_view NOT_CONNECTED_TEXT = "Mirl isn't connected to a server yet";
inline constexpr std::string_view COULDNT_DO_THAT_TEXT = "Mirl couldn't do that";

struct Server {
  std::shared_ptr<const net::HttpClient> client;
  Locked<std::optional<std::string>> current;
  Locked<std::map<std::string, std::string>> threads;  // thread id to status
  Locked<std::map<std::string, std::string>> bots;     // bot id to display name
  Locked<std::map<std::string, std::chrono::steady_clock::time_point>> notified;
  Locked<bool> connected{false};
};

// A request to the current server with the session cookie and origin set, not yet sent.
struct PreparedRequest {
  std::shared_ptr<const net::HttpClient> client;
  net::HttpRequest request;
};

// "Sign in to Mirl first: open Mirl from the tray and sign in".
std::string sign_in_text();

std::optional<std::string> current_server(const App& app);

// The Cookie header for the current server from window main's cookies, or none when it
// holds no session. Any thread: the shell answers from its copy of the cookies at once.
std::optional<std::string> session_cookie_header(App& app);
// The same for a task; none when the read fails.
boost::asio::awaitable<std::optional<std::string>> read_session_cookie(App& app);

// The header from the cookies the web view gave for the server's URL, falling back to all
// of its cookies whose domain is the host; none without a session cookie.
std::optional<std::string> cookie_header_from(const std::vector<Cookie>& for_url,
                                              const std::vector<Cookie>& all,
                                              std::string_view host);

boost::asio::awaitable<std::expected<PreparedRequest, std::string>> signed_in_request(
    App& app, std::string method, std::string path);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_for_json(
    PreparedRequest prepared);
// The reply's verdict, apart from sending: the body as JSON or the failure text.
std::expected<nlohmann::json, std::string> reply_to_json(const net::HttpReply& reply);

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> api_get(App& app,
                                                                           std::string path);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> api_post(App& app,
                                                                            std::string path,
                                                                            nlohmann::json body);

}  // namespace mirl
