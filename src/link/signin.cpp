#include "link/signin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/text.hpp"
#include "desktop/main_window.hpp"
#include "link/server.hpp"
#include "net/url_parts.hpp"
#include "net/web_address.hpp"
#include "platform/spawn.hpp"
#include "platform/system.hpp"
#include "runtime/exit.hpp"
#include "services/local.hpp"
#include "shell/shell.hpp"

namespace mirl {

std::atomic<std::uint64_t> sign_in_generation{0};

namespace {

// As many as the system lets wait: a local process that opens connections by the hundred
// leaves room for the browser's.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// Connections held open at once; past it the oldest that have sent nothing go first.
constexpr std::size_t MAX_OPEN_CONNECTIONS = 128;
// Connections taken from the backlog in one turn, so a flood of them can't keep the turn
// from reading the ones already open.
constexpr std::size_t ACCEPTS_PER_TURN = 256;

// The page is written without html, head and body tags, which HTML5 supplies.
constexpr std::string_view SUCCESS_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width\"><title>Signed in to Mirl</title><style>:root{color-scheme:"
    "light dark}body{font:15px/1.5 -apple-system,system-ui,sans-serif;display:grid;place-items:"
    "center;min-height:90vh;margin:0 16px}main{max-width:360px}h1{font-size:20px;font-weight:500;"
    "margin:0 0 8px}p{margin:0;opacity:.7}</style><main><h1>You're signed in</h1><p>Go back to "
    "the Mirl app. You can close this tab.</p></main>";

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A browser's connection while its request line comes in, which may take several segments.
struct Visitor {
  Connection connection;
  std::chrono::steady_clock::time_point until;  // the receive limit
  std::string received;
  bool whole = false;  // nothing more is read: the request is decided on what came
};

void log_line(std::string_view detail) { platform::log_line("sign-in", detail); }

const std::string* first_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                               std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return &value;
  }
  return nullptr;
}

// The path as the URL writes it: "/a/b" from its segments.
std::string path_text(const net::Url& url) {
  if (url.opaque_path) return *url.opaque_path;
  std::string path;
  for (const auto& segment : url.path) path += "/" + segment;
  return path;
}

// Equal length and bytes, in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The program's exit, as the listener thread and the exit share it: the exit wakes the
// thread and waits until it has ended, so nothing of it reaches the shell after the exit.
struct ListenerExit {
  platform::UniqueFd wake;  // readable once the exit has come
  std::mutex mutex;
  std::condition_variable ended;
  bool running = false;  // the thread is at work
  bool exiting = false;
  // Last: it goes first, waiting for an exit's call in progress to return.
  std::optional<std::stop_callback<std::function<void()>>> on_exit;

  void exit() {
    {
      std::lock_guard lock(mutex);
      exiting = true;
    }
    if (wake) {
      const std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    }
    // The thread never blocks on anything but its poll, which the wake ends.
    std::unique_lock lock(mutex);
    ended.wait(lock, [this] { return !running; });
  }
  bool has_exited() {
    std::lock_guard lock(mutex);
    return exiting;
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      running = false;
    }
    ended.notify_all();
  }
};

// Ends the thread's run in the exit's eyes, whichever way it returns.
struct RunningListener {
  std::shared_ptr<ListenerExit> exit;
  ~RunningListener() {
    if (exit) exit->end();
  }
};

// Reads what has arrived without waiting. The request line is whole at its line feed, at the
// byte limit, or when the stream ends or fails.
void read_more(Visitor& visitor) {
  char buffer[SIGN_IN_REQUEST_BYTES];
  const std::size_t room = SIGN_IN_REQUEST_BYTES - visitor.received.size();
  ssize_t got = ::recv(visitor.connection.fd(), buffer, room, MSG_DONTWAIT);
  if (got < 0) {
    visitor.whole = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return;
  }
  visitor.received.append(buffer, static_cast<std::size_t>(got));
  visitor.whole = got == 0 || visitor.received.size() >= SIGN_IN_REQUEST_BYTES ||
                  visitor.received.find('\n') != std::string::npos;
}

}  // namespace

SignInListener::SignInListener(SignInListener&& other) noexcept
    : socket(std::exchange(other.socket, -1)),
      state(std::move(other.state)),
      base(std::move(other.base)),
      app(other.app),
      generation(other.generation),
      exit_wake(std::exchange(other.exit_wake, -1)) {}

SignInListener& SignInListener::operator=(SignInListener&& other) noexcept {
  if (this != &other) {
    if (socket >= 0) ::close(socket);
    socket = std::exchange(other.socket, -1);
    state = std::move(other.state);
    base = std::move(other.base);
    app = other.app;
    generation = other.generation;
    exit_wake = std::exchange(other.exit_wake, -1);
  }
  return *this;
}

SignInListener::~SignInListener() {
  if (socket >= 0) ::close(socket);
}

std::optional<std::thread> begin_sign_in(App& app) {
  auto server = current_server(app);
  if (!server) return std::nullopt;
  std::string base = *server;
  while (!base.empty() && base.back() == '/') base.pop_back();

  SignInListener listener;
  listener.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.socket < 0) {
    log_line("can't listen: " + platform::os_error_text(errno));
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.socket, LISTEN_BACKLOG) != 0) {
    log_line("can't listen: " + platform::os_error_text(errno));
    return std::nullopt;
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  int flags = ::fcntl(listener.socket, F_GETFL);
  if (flags < 0 || ::fcntl(listener.socket, F_SETFL, flags | O_NONBLOCK) != 0) return std::nullopt;

  listener.state = new_local_key();
  listener.base = base;
  listener.app = &app;
  listener.generation = sign_in_generation.fetch_add(1) + 1;

  const std::stop_token program_exit = runtime::exit_token();
  auto exit = std::make_shared<ListenerExit>();
  if (program_exit.stop_possible()) {
    exit->wake = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    exit->on_exit.emplace(program_exit, [raw = exit.get()] { raw->exit(); });
  }
  {
    std::lock_guard lock(exit->mutex);
    if (exit->exiting) return std::nullopt;  // the program is ending already
    exit->running = true;
  }
  listener.exit_wake = exit->wake.get();

  std::string port = std::to_string(ntohs(address.sin_port));
  app.shell().open_link(fill(base + "/api/auth/google?port={}&state={}", {port, listener.state}));
  try {
    return std::thread([listener = std::move(listener), exit]() mutable {
      RunningListener running{exit};
      serve_sign_in_callback(std::move(listener), SIGN_IN_LIFETIME,
                             [&exit] { return exit->has_exited(); });
    });
  } catch (const std::system_error& e) {
    exit->end();
    log_line(std::string("can't start the listener: ") + e.what());
    return std::nullopt;
  }
}

void start_sign_in(App& app) {
  if (auto thread = begin_sign_in(app)) thread->detach();
}

// One thread reads every open connection as its bytes come, so a connection that sends
// nothing, or its request line slowly, holds up no other; every waiting connection is taken
// in at each turn and read at once, and past the cap the oldest silent ones are let go, so
// the browser's callback gets through however many connections a local process opens.
void serve_sign_in_callback(SignInListener listener, std::chrono::steady_clock::duration lifetime,
                            const std::function<bool()>& exiting) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + lifetime;
  auto stopped = [&] {
    return sign_in_generation.load() != listener.generation || (exiting && exiting());
  };
  std::vector<Visitor> visitors;  // oldest first
  std::vector<pollfd> watched;
  for (;;) {
    if (Clock::now() >= deadline || stopped()) return;
    watched.clear();
    watched.push_back({listener.socket, POLLIN, 0});
    watched.push_back({listener.exit_wake, POLLIN, 0});  // a negative fd is skipped
    for (const Visitor& visitor : visitors) watched.push_back({visitor.connection.fd(), POLLIN, 0});
    (void)::poll(watched.data(), watched.size(), static_cast<int>(SIGN_IN_POLL_PERIOD.count()));
    // A start that came while this thread waited has taken over, or the program ends.
    if (stopped()) return;

    const auto now = Clock::now();
    for (std::size_t at = 0; at < visitors.size(); ++at) {
      if (watched[at + 2].revents != 0) read_more(visitors[at]);
    }
    // A browser sends its request line with the connection: it is read as it is taken in.
    for (std::size_t taken = 0; taken < ACCEPTS_PER_TURN; ++taken) {
      int accepted = ::accept4(listener.socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (accepted < 0) break;
      visitors.push_back(
          {.connection = Connection(accepted), .until = now + SIGN_IN_RECEIVE_LIMIT});
      read_more(visitors.back());
    }
    for (Visitor& visitor : visitors) visitor.whole = visitor.whole || now >= visitor.until;

    for (Visitor& visitor : visitors) {
      if (!visitor.whole) continue;
      auto address = accepted_callback(visitor.received, listener.state, listener.base);
      if (!address) {
        write_http_reply(visitor.connection.fd(), "404 Not Found", "Not found");
        continue;
      }
      write_http_reply(visitor.connection.fd(), "200 OK", sign_in_success_page());
      App& app = *listener.app;
      // Until this thread has ended, the exit waits: the shell is still there.
      if (!exiting || !exiting()) {
        app.shell().post_to_main(
            [&app, address = std::move(*address)] { finish_sign_in_task(app, address); });
      }
      return;
    }
    std::erase_if(visitors, [](const Visitor& visitor) { return visitor.whole; });

    // Over the cap: the oldest that have sent nothing go first, then the oldest of the rest.
    std::size_t over =
        visitors.size() > MAX_OPEN_CONNECTIONS ? visitors.size() - MAX_OPEN_CONNECTIONS : 0;
    for (bool silent_only : {true, false}) {
      for (Visitor& visitor : visitors) {
        if (over == 0) break;
        if (visitor.whole || (silent_only && !visitor.received.empty())) continue;
        write_http_reply(visitor.connection.fd(), "404 Not Found", "Not found");
        visitor.whole = true;
        --over;
      }
    }
    std::erase_if(visitors, [](const Visitor& visitor) { return visitor.whole; });
  }
}

void write_http_reply(int connection, std::string_view status, std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::string(status) +
                      "\r\n"
                      "Content-Type: text/html; charset=utf-8\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) +
                      "\r\n"
                      "Cache-Control: no-store\r\n"
                      "Connection: close\r\n"
                      "\r\n" +
                      std::string(body);
  std::string_view rest = reply;
  while (!rest.empty()) {
    // A browser that has gone must not end the program with SIGPIPE.
    ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::optional<std::string> accepted_callback(std::string_view request, std::string_view state,
                                             std::string_view base) {
  std::string text = net::utf8_lossy(request);
  std::string_view line = text;
  if (auto end = line.find('\n'); end != std::string_view::npos) {
    line = line.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  std::string_view target;
  if (line.starts_with("GET ")) {
    target = line.substr(4);
    target = target.substr(0, target.find(' '));
  }
  auto url = net::parse_url("http://127.0.0.1" + std::string(target));
  if (!url) return std::nullopt;
  auto pairs = net::query_pairs(url->query.value_or(""));
  const std::string* code = first_value(pairs, "code");
  if (!code || !is_sign_in_code(*code)) return std::nullopt;
  if (path_text(*url) != "/signin") return std::nullopt;
  const std::string* given = first_value(pairs, "state");
  if (!given || !same_secret(*given, state)) return std::nullopt;
  return std::string(base) + "/api/auth/desktop?code=" + *code;
}

bool is_sign_in_code(std::string_view code) {
  if (code.empty() || code.size() > MAX_SIGN_IN_CODE) return false;
  return std::ranges::all_of(code, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string_view sign_in_success_page() { return SUCCESS_PAGE; }

void finish_sign_in_task(App& app, const std::string& address) {
  show_main_window(app);
  Shell& shell = app.shell();
  if (!shell.has_window("main")) return;
  auto url = net::parse_url(address);
  if (!url) return;
  (void)shell.navigate_window("main", url->href());
}

std::expected<nlohmann::json, std::string> open_sign_in_link(App& app, std::string_view link) {
  auto server = current_server(app);
  if (!server) return std::unexpected(std::string(CONNECT_FIRST_TEXT));
  auto parsed = net::parse_url(trim_white_space(link));
  if (!parsed) return std::unexpected(std::string(NOT_A_LINK_TEXT));
  auto server_url = net::parse_url(*server);
  if (!server_url) return std::unexpected(std::string("That isn't a web address"));
  auto origin = parsed->origin();
  if (!origin || origin != server_url->origin() || path_text(*parsed) != "/api/auth/verify") {
    return std::unexpected(fill(NOT_A_SIGN_IN_LINK_TEXT, {*server}));
  }
  app.shell().post_to_main(
      [&app, link = std::move(*parsed)] { open_sign_in_link_task(app, link); });
  return nullptr;
}

void open_sign_in_link_task(App& app, const net::Url& link) {
  show_main_window(app);
  (void)app.shell().navigate_window("main", link.href());
}

}  // namespace mirl
