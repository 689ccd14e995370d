#pragma once
// Moving a workspace from this computer's server to the cloud: the export is kept byte for
// byte in move.json, the program switches to the cloud, and the cloud's import takes it in.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace mirl {

class App;

inline constexpr std::chrono::seconds MOVE_REQUEST_LIMIT{600};

// The export from this computer's server at `address`, then the switch to the cloud;
// failures reach window main as mirl-desktop-move-error.
boost::asio::awaitable<void> move_to_cloud(App& app, std::string address, std::string slug);
boost::asio::awaitable<void> move_to_cloud(App& app, std::string address, std::string slug,
                                           std::string cloud);

// The import of the kept export into the cloud; always ends with one mirl-desktop-moved.
boost::asio::awaitable<void> bring_in(App& app);
boost::asio::awaitable<void> bring_in(App& app, std::string cloud);

// The Cookie value of window main's cookies for the address.
boost::asio::awaitable<std::expected<std::string, std::string>> cookie_header_for(
    App& app, std::string address);
// Blocks on the main thread's answer: never call it on the main thread.
std::expected<std::string, std::string> read_main_cookies(App& app, const std::string& url);

// The reply's JSON "error" string, else "Mirl answered <status and reason>".
std::string response_error_text(const net::HttpReply& reply);

net::HttpClient move_http_client();

// Replaces the file with the bytes through a temporary file beside it, so a reader finds the
// old export or the whole new one.
std::expected<void, std::string> write_move_file(const std::filesystem::path& file,
                                                 std::string_view bytes);

}  // namespace mirl
