#pragma once
// Browser sign-in: the server's sign-in page opens in the system's browser, which comes back
// to a one-time listener on the loopback interface with a code; window main then trades the
// code for the session cookie. Pasted sign-in links open in window main directly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/url.hpp"

namespace mirl {

class App;

inline constexpr auto SIGN_IN_LIFETIME = std::chrono::seconds(600);
inline constexpr auto SIGN_IN_POLL_PERIOD = std::chrono::milliseconds(200);
inline constexpr auto SIGN_IN_RECEIVE_LIMIT = std::chrono::milliseconds(5000);
inline constexpr std::size_t SIGN_IN_REQUEST_BYTES = 4096;
inline constexpr std::size_t MAX_SIGN_IN_CODE = 128;

inline constexpr std::string_view CONNECT_FIRST_TEXT = "Connect to a server first";
inline constexpr std::string_view NOT_A_LINK_TEXT = "That isn't a link";
inline constexpr std::string_view NOT_A_SIGN_IN_LINK_TEXT = "That isn't a sign-in link for {}";

// Raised by every sign-in start; a listener serves only while it still holds its own value.
extern std::atomic<std::uint64_t> sign_in_generation;

// What a listener thread is given. Owns the listening socket, which is non-blocking.
struct SignInListener {
  int socket = -1;
  std::string state;
  std::string base;  // the server address without trailing "/"
  App* app = nullptr;
  std::uint64_t generation = 0;
  int exit_wake = -1;  // readable once the program exits (not owned; -1: none)

  SignInListener() = default;
  SignInListener(SignInListener&& other) noexcept;
  SignInListener& operator=(SignInListener&& other) noexcept;
  ~SignInListener();
};

// The sign-in start of the `signin` action, on the main thread. The listener thread is
// detached: it ends by itself within its lifetime, and at the latest when this thread's exit
// token (runtime/exit.hpp) stops, whose stop returns only once the thread has ended.
void start_sign_in(App& app);
// The same, handing the listener thread to the caller; none when no listener started.
std::optional<std::thread> begin_sign_in(App& app);

// Body of the listener thread; it ends by itself after the lifetime, or at the turn where
// `exiting` says so.
void serve_sign_in_callback(SignInListener listener,
                            std::chrono::steady_clock::duration lifetime = SIGN_IN_LIFETIME,
                            const std::function<bool()>& exiting = {});

// One complete HTTP/1.1 reply on an open connection; write failures are ignored.
void write_http_reply(int connection, std::string_view status, std::string_view body);

// What the listener answers a callback: the desktop sign-in address with the code, or none
// when the request is no well-formed callback with that state and an acceptable code.
std::optional<std::string> accepted_callback(std::string_view request, std::string_view state,
                                             std::string_view base);

// 1 to 128 ASCII letters, digits, "-" or "_".
bool is_sign_in_code(std::string_view code);

// The page the browser tab shows after a successful callback.
std::string_view sign_in_success_page();

// Main thread: shows window main and sends it to the address.
void finish_sign_in_task(App& app, const std::string& address);

// Command open_sign_in_link: null, or the failure text for the connect page.
std::expected<nlohmann::json, std::string> open_sign_in_link(App& app, std::string_view link);
// Main thread: shows window main and sends it to the link.
void open_sign_in_link_task(App& app, const net::Url& link);

}  // namespace mirl
