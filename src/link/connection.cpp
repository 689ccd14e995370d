/*
 * Keeps a live link to the current server and retries it forever. run_server_connection puts
 * connection_loop on a strand, and the loop calls server_connection over and over with a growing
 * wait between calls. Each attempt needs a server and a session cookie. It then loads /api/state
 * into the shared Server record and opens the WebSocket with Cookie and Origin headers. Finally it
 * races the frame reader against the pinger until one of them ends. Text frames become
 * SocketMessage values, and every notification passes through notify_throttled, which keeps one
 * last-shown time per tag in Server.notified.
 */
#include "link/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <utility>

#include "app/app.hpp"
#include "app/text.hpp"
#include "desktop/tray.hpp"
#include "link/server.hpp"
#include "net/http.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

// Missing keys and non-object inputs both give a reference to one static null value, so callers
// can chain lookups through absent parts, as in member(message, "thread") followed by text_or on
// the result.
const json& member(const json& object, std::string_view key) {
  static const json none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// Only a JSON string counts: a number, null or object under the key gives nullopt.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json& value = member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string text_or(const json& object, std::string_view key, std::string_view fallback) {
  return text_member(object, key).value_or(std::string(fallback));
}

// Anything but an array gives the static empty array, so a range-for over the result simply runs
// zero times.
const json& array_member(const json& object, std::string_view key) {
  static const json empty = json::array();
  const json& value = member(object, key);
  return value.is_array() ? value : empty;
}

void write_socket_line(const std::string& text) { platform::log_line("socket", text); }

// A monostate message matches no branch and is dropped without effect.
asio::awaitable<void> handle_text(App& app, std::string text, const ConnectionSettings& settings) {
  SocketMessage message = read_socket_message(text);
  if (auto* notify = std::get_if<NotifyMessage>(&message)) {
    auto showing = notify_throttled(app, std::move(notify->tag), std::move(notify->title),
                                    std::move(notify->body), settings);
    co_await std::move(showing);
  } else if (auto* thread = std::get_if<ThreadMessage>(&message)) {
    // A later status for the same thread id replaces the earlier one; tray_changed then lets the
    // tray count follow the map.
    app.state<Server>().threads.with(
        [&](auto& threads) { threads.insert_or_assign(thread->id, thread->status); });
    settings.tray_changed(app);
  } else if (auto* approval = std::get_if<ApprovalMessage>(&message)) {
    // The display name comes from Server.bots as loaded from /api/state; an absent botId or an
    // unknown one gives "A bot", as in "A bot is asking first". The thread id serves as the
    // throttle tag, so repeated requests for one thread within the quiet time show once.
    std::optional<std::string> name;
    if (approval->bot_id) {
      name = app.state<Server>().bots.with([&](const auto& bots) -> std::optional<std::string> {
        auto found = bots.find(*approval->bot_id);
        if (found == bots.end()) return std::nullopt;
        return found->second;
      });
    }
    auto showing = notify_throttled(app, std::move(approval->thread_id),
                                    fill("{} is asking first", {name.value_or("A bot")}),
                                    std::move(approval->summary), settings);
    co_await std::move(showing);
  }
}

// Returns only with a reason: the read error's text, or "closed" when a close frame arrives.
asio::awaitable<std::string> receive_messages(App& app, net::WebSocket& socket,
                                              const ConnectionSettings& settings) {
  for (;;) {
    auto reading = socket.read();
    auto message = co_await std::move(reading);
    if (!message) co_return message.error();
    if (message->kind == net::WebSocketMessage::Kind::closed) co_return "closed";
    // Binary frames carry nothing for the program; pings were answered by the client.
    if (message->kind != net::WebSocketMessage::Kind::text) continue;
    try {
      auto handling = handle_text(app, std::move(message->text), settings);
      co_await std::move(handling);
    } catch (const std::exception& e) {
      // The pinger never ends, so a failure here must end the attempt as a text.
      co_return e.what();
    }
  }
}

// Ticks from now on, every interval; a broken connection shows on the reading side.
asio::awaitable<void> keep_pinging(net::WebSocket& socket,
                                   std::chrono::steady_clock::duration interval) {
  // The first expiry is now, so the first ping goes out as soon as the socket is open. Each later
  // expiry is counted from the previous expiry, not from when the ping finished, so with 25 s the
  // pings stay at 0, 25, 50 s even if one ping takes 2 s.
  asio::steady_timer ticks(co_await asio::this_coro::executor);
  ticks.expires_after(std::chrono::steady_clock::duration::zero());
  for (;;) {
    auto [stopped] = co_await ticks.async_wait(asio::as_tuple(asio::use_awaitable));
    // An error from the wait, such as the cancellation the || race sends once the reader finishes,
    // ends the pinger.
    if (stopped) co_return;
    auto pinging = socket.ping();
    co_await std::move(pinging);
    ticks.expires_at(ticks.expiry() + interval);
  }
}

// Whole maps are replaced, so bots and threads that the server no longer lists disappear.
void store_state(App& app, StateReply state) {
  Server& server = app.state<Server>();
  server.bots.set(std::move(state.bots));
  server.threads.set(std::move(state.threads));
}

// The wait runs 1, 2, 4, 8, 15, 15 seconds. The sleep uses the current value before it is
// advanced. So after an attempt that had connected and was waiting 8 s, the loop still sleeps 8 s,
// and only the following wait starts again at 1.
asio::awaitable<void> connection_loop(App& app, ConnectionSettings settings) {
  int backoff = 1;
  for (;;) {
    std::string ended;
    try {
      auto attempt = server_connection(app, settings);
      ended = co_await std::move(attempt);
    } catch (const std::exception& e) {
      ended = e.what();
    }
    // Logs only while a server is set, so the repeated "no server yet" ending stays out of the
    // log.
    if (current_server(app)) write_socket_line(ended);
    const bool got_through = app.state<Server>().connected.take();
    auto waiting = settings.sleep(std::chrono::seconds(backoff));
    co_await std::move(waiting);
    backoff = next_backoff(backoff);
    if (got_through) backoff = 1;
  }
}

}  // namespace

void notify_tray_changed(App& app) { refresh_tray(app); }

asio::awaitable<void> run_server_connection(App& app) {
  auto running = run_server_connection(app, ConnectionSettings{});
  co_await std::move(running);
}

asio::awaitable<void> run_server_connection(App& app, ConnectionSettings settings) {
  // The loop and everything it awaits, including both sides of the reader/pinger race, run on this
  // one strand, so the two never touch the socket at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto loop =
      asio::co_spawn(strand, connection_loop(app, std::move(settings)), asio::use_awaitable);
  co_await std::move(loop);
}

// Order matters: the state reply fills bots and threads before any frame is read, so approval
// names and thread updates apply on top of fresh maps.
asio::awaitable<std::string> server_connection(App& app, const ConnectionSettings& settings) {
  auto server = current_server(app);
  if (!server) co_return "no server yet";
  std::optional<std::string> cookie = co_await read_session_cookie(app);
  if (!cookie) co_return "not signed in yet";

  auto asking = api_get(app, "/api/state");
  auto state = co_await std::move(asking);
  if (!state) co_return state.error();
  store_state(app, read_state_reply(*state));
  settings.tray_changed(app);

  auto target = net::websocket_target(websocket_address(*server, platform::this_platform().system));
  if (!target) co_return target.error();
  // Cookie and server text are checked before they go into the handshake headers; a failing value
  // ends the attempt with a short reason.
  if (!net::is_header_value(*cookie)) co_return "bad cookie";
  if (!net::is_header_value(*server)) co_return "bad origin";
  std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", *cookie},
                                                              {"Origin", *server}};
  auto connecting =
      net::WebSocket::connect(std::move(*target), std::move(headers), settings.websocket);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return socket.error();
  // The flag is set only once the socket is open; connection_loop reads it to reset its wait.
  app.state<Server>().connected.with([](bool& connected) { connected = true; });

  auto race =
      receive_messages(app, *socket, settings) || keep_pinging(*socket, settings.ping_interval);
  auto ended = co_await std::move(race);
  // The reader's reason text sits at index 0 of the race's result.
  co_return std::get<0>(std::move(ended));
}

asio::awaitable<void> notify_throttled(App& app, std::string tag, std::string title,
                                       std::string body) {
  // Default settings give the program's real clock and tray callback.
  const ConnectionSettings settings;
  auto showing = notify_throttled(app, std::move(tag), std::move(title), std::move(body), settings);
  co_await std::move(showing);
}

asio::awaitable<void> notify_throttled(App& app, std::string tag, std::string title,
                                       std::string body, const ConnectionSettings& settings) {
  // Inside the lock, a tag seen for the first time records now and shows. A repeat within the
  // quiet time is skipped without moving the recorded time. Otherwise the time moves to now and
  // the notification shows. For example, shown at 0 s, skipped at 4 s, shown again at 12 s.
  // Messages without a tag all share the empty tag, and so one throttle.
  const auto now = settings.now();
  const bool show = app.state<Server>().notified.with([&](auto& notified) {
    auto [entry, added] = notified.try_emplace(tag, now);
    if (added) return true;
    if (within_quiet_time(entry->second, now)) return false;
    entry->second = now;
    return true;
  });
  if (!show) co_return;
  // The shell call runs on the blocking pool; its result and any exception are dropped.
  Shell& shell = app.shell();
  try {
    auto showing = runtime::run_blocking(
        [&shell, &title, &body] { return shell.show_notification(title, body); });
    (void)co_await std::move(showing);  // a missing notification service changes nothing
  } catch (const std::exception&) {
  }
}

std::string websocket_address(std::string_view server, std::string_view system) {
  std::string address(server);
  if (auto at = address.find("http"); at != std::string::npos) address.replace(at, 4, "ws");
  return fill("{}/ws?client=desktop&system={}", {address, system});
}

int next_backoff(int backoff) {
  // 1→2→4→8, then 16 is capped to 15, and 15 stays 15.
  return backoff * 2 >= MAX_BACKOFF_SECONDS ? MAX_BACKOFF_SECONDS : backoff * 2;
}

bool within_quiet_time(std::chrono::steady_clock::time_point last,
                       std::chrono::steady_clock::time_point now) {
  // The difference is truncated to whole seconds, so 9.9 s counts as 9 and stays quiet, while
  // exactly 10 s shows again.
  return std::chrono::duration_cast<std::chrono::seconds>(now - last) < NOTIFY_QUIET_TIME;
}

StateReply read_state_reply(const json& reply) {
  StateReply state;
  // Entries without an id all land under "", each overwriting the one before.
  for (const json& bot : array_member(reply, "bots")) {
    state.bots.insert_or_assign(text_or(bot, "id", ""), text_or(bot, "name", "A bot"));
  }
  for (const json& thread : array_member(reply, "threads")) {
    state.threads.insert_or_assign(text_or(thread, "id", ""), text_or(thread, "status", ""));
  }
  return state;
}

SocketMessage read_socket_message(std::string_view text) {
  // Parsing does not throw: bad JSON gives a discarded value, which is not an object, so no type
  // is found and the result is monostate.
  const json message = json::parse(text.begin(), text.end(), nullptr, false);
  const auto type = text_member(message, "type");
  if (!type) return std::monostate{};
  if (*type == "notify") {
    return NotifyMessage{.tag = text_or(message, "tag", ""),
                         .title = text_or(message, "title", "Mirl"),
                         .body = text_or(message, "body", "")};
  }
  if (*type == "thread.upserted") {
    // A missing thread object still yields a ThreadMessage with empty id and status.
    const json& thread = member(message, "thread");
    return ThreadMessage{.id = text_or(thread, "id", ""), .status = text_or(thread, "status", "")};
  }
  if (*type == "approval.requested") {
    const json& approval = member(message, "approval");
    // botId stays optional so handle_text can tell a missing id from one to look up.
    return ApprovalMessage{.bot_id = text_member(approval, "botId"),
                           .thread_id = text_or(approval, "threadId", ""),
                           .summary = text_or(approval, "summary", "Open Mirl to answer.")};
  }
  return std::monostate{};
}

}  // namespace mirl
