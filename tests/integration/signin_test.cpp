#include "link/signin.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/actions.hpp"
#include "fake_shell.hpp"
#include "link/server.hpp"
#include "net/url.hpp"
#include "net/url_parts.hpp"
#include "runtime/exit.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view SERVER = "http://homebox:3000";
constexpr std::string_view NOT_FOUND = "HTTP/1.1 404 Not Found\r\n";
constexpr std::string_view OK = "HTTP/1.1 200 OK\r\n";

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{.tv_sec = 10, .tv_usec = 0};  // no listener answer may hold a test longer
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Plays the browser: sends the bytes, keeps the connection open, and reads the reply until the
// listener closes it. Empty when nothing came back.
std::string browse(int port, std::string_view bytes) {
  int fd = connect_to(port);
  if (fd < 0) return "(refused)";
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return reply;
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

std::string body_of(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Whether nothing listens on the port any more, waiting a bounded while for it to close.
bool closes(int port) {
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct Started {
  int port = 0;
  std::string state;
};

struct SignInListenerTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  App app;
  std::vector<std::thread> threads;

  SignInListenerTest() {
    app.attach(shell);
    register_startup_states(app);
    app.manage(std::make_shared<Server>());
    app.state<Server>().current.set(std::string(SERVER) + "//");
  }
  ~SignInListenerTest() override {
    ++sign_in_generation;  // every listener still serving stops at its next turn
    for (auto& thread : threads) thread.join();
  }

  // A sign-in start: the port and state that the browser was sent with.
  Started start() {
    auto before = shell.opened_links().size();
    auto thread = begin_sign_in(app);
    EXPECT_TRUE(thread);
    if (thread) threads.push_back(std::move(*thread));
    auto links = shell.opened_links();
    EXPECT_EQ(links.size(), before + 1);
    if (links.size() != before + 1) return {};
    return read_start(links.back());
  }

  static Started read_start(const std::string& link) {
    auto url = net::parse_url(link);
    EXPECT_TRUE(url) << link;
    if (!url) return {};
    EXPECT_EQ(url->origin(), SERVER);
    EXPECT_EQ(url->path, (std::vector<std::string>{"api", "auth", "google"}));
    Started started;
    auto pairs = net::query_pairs(url->query.value_or(""));
    EXPECT_EQ(pairs.size(), 2u) << link;
    for (const auto& [key, value] : pairs) {
      if (key == "port") started.port = std::stoi(value);
      if (key == "state") started.state = value;
    }
    EXPECT_TRUE(started.state.size() == 32 &&
                started.state.find_first_not_of("0123456789abcdef") == std::string::npos)
        << started.state;
    // The address as built: the port first, then the state.
    EXPECT_EQ(link, std::string(SERVER) + "/api/auth/google?port=" + std::to_string(started.port) +
                        "&state=" + started.state);
    return started;
  }

  // Window main's addresses after the posted work has run.
  std::vector<std::string> main_navigations() {
    shell.run_posted();
    auto main = shell.window("main");
    return main ? main->navigations : std::vector<std::string>{};
  }
};

TEST_F(SignInListenerTest, BadCallbacksGetNotFoundAndTheListenerKeepsWaiting) {
  Started s = start();
  ASSERT_GT(s.port, 0);
  const std::string good = "code=abc_DEF-123&state=" + s.state;
  std::string upper_state = s.state;
  for (char& c : upper_state) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wrong state", get("/signin?code=abc&state=" + std::string(32, '0'))},
      {"state in other case", get("/signin?code=abc&state=" + upper_state)},
      {"state cut short", get("/signin?code=abc&state=" + s.state.substr(0, 31))},
      {"state too long", get("/signin?code=abc&state=" + s.state + "0")},
      {"no state", get("/signin?code=abc")},
      {"no code", get("/signin?state=" + s.state)},
      {"empty code", get("/signin?code=&state=" + s.state)},
      {"code of 129", get("/signin?code=" + std::string(129, 'a') + "&state=" + s.state)},
      {"code with a dot", get("/signin?code=abc.def&state=" + s.state)},
      {"code with a blank", get("/signin?code=abc+def&state=" + s.state)},
      {"first code bad", get("/signin?code=a.b&code=abc&state=" + s.state)},
      {"path with slash", get("/signin/?" + good)},
      {"other path", get("/login?" + good)},
      {"POST", "POST /signin?" + good + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"lower-case get", "get /signin?" + good + " HTTP/1.1\r\n\r\n"},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\xff\xfe\r\n\r\n", 13)},
      {"invalid UTF-8 target", get("/signin?code=abc&state=\xff" + s.state.substr(1))},
      // Never ends its first line, and keeps the connection open: the receive limit decides.
      {"unfinished first line", "GET /signin?code=abc&sta"},
  };
  for (const auto& [name, request] : cases) {
    std::string reply = browse(s.port, request);
    EXPECT_TRUE(reply.starts_with(NOT_FOUND)) << name << ": " << reply;
    EXPECT_EQ(body_of(reply), "Not found") << name;
  }
  EXPECT_TRUE(main_navigations().empty());

  // Only the first 4096 bytes are read: a state beyond them never counts. (The reply may be
  // lost to the reset that unread bytes cause, so only its absence of success is checked.)
  std::string padded = get("/signin?code=abc&pad=" + std::string(5000, 'x') + "&state=" + s.state);
  EXPECT_FALSE(browse(s.port, padded).starts_with(OK));

  std::string reply = browse(s.port, get("/signin?" + good));
  ASSERT_TRUE(reply.starts_with(OK)) << reply;
  EXPECT_NE(reply.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(
      reply.find("\r\nContent-Length: " + std::to_string(sign_in_success_page().size()) + "\r\n"),
      std::string::npos);
  EXPECT_NE(reply.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(body_of(reply), sign_in_success_page());
  EXPECT_TRUE(closes(s.port)) << "the listener still listens after a successful callback";

  EXPECT_EQ(main_navigations(),
            std::vector<std::string>{std::string(SERVER) + "/api/auth/desktop?code=abc_DEF-123"});
  EXPECT_TRUE(shell.window("main")->visible);
}

TEST_F(SignInListenerTest, AConnectionThatSendsNothingGetsNotFoundAfterTheReceiveLimit) {
  Started s = start();
  std::string reply = browse(s.port, "");
  EXPECT_TRUE(reply.starts_with(NOT_FOUND)) << reply;
  EXPECT_EQ(browse(s.port, get("/signin?code=x&state=" + s.state)).substr(0, OK.size()), OK);
}

// Connections that send nothing stay open while the browser's callback comes: it is answered
// while they still wait, unanswered, and they are closed with the listener.
TEST_F(SignInListenerTest, SilentConnectionsHoldUpNoCallback) {
  Started s = start();
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  std::string reply = browse(s.port, get("/signin?code=c&state=" + s.state));
  EXPECT_TRUE(reply.starts_with(OK)) << reply;
  for (int fd : silent) {
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "a silent connection was answered first";
    ::close(fd);
  }
  EXPECT_EQ(main_navigations(),
            std::vector<std::string>{std::string(SERVER) + "/api/auth/desktop?code=c"});
}

// Whether the condition holds within 10 s.
template <class Pred>
bool eventually_true(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A connection started without waiting for the listener to take it, as a process that opens
// connections by the hundred does; -1 when the system refused it at once.
int open_quietly(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Plays the browser as browse() does, all within `limit` from now: connecting, sending and
// reading the reply to its end. Empty when no whole reply came in that time.
std::string browse_within(int port, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto wait_for = [&](int fd, short events) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd watched{fd, events, 0};
    return ::poll(&watched, 1, static_cast<int>(left.count())) == 1;
  };
  int fd = open_quietly(port);
  if (fd < 0) return {};
  std::string reply;
  int error = 0;
  socklen_t size = sizeof error;
  if (wait_for(fd, POLLOUT) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
      error == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    while (wait_for(fd, POLLIN)) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got == 0) {
        ::close(fd);
        return reply;  // whole: the listener closed it
      }
      if (got < 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return {};
}

// A connection that sent nothing, answered or closed by now: "404" or "closed", else "open".
std::string fate(int fd) {
  char buffer[64];
  ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got > 0)
    return std::string(buffer, static_cast<std::size_t>(got)).starts_with(NOT_FOUND) ? "404"
                                                                                     : "other";
  if (got == 0) return "closed";
  return errno == EAGAIN || errno == EWOULDBLOCK ? "open" : "closed";
}

// However many connections a local process holds open without a word, the browser's callback
// is answered while they wait: the oldest silent ones are let go once too many are open.
TEST_F(SignInListenerTest, HundredsOfIdleConnectionsHoldUpNoCallback) {
  Started s = start();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = open_quietly(s.port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // The first are let go with a 404 once too many are open, well inside the receive limit
  // after which they would be let go by themselves.
  pollfd first{idle.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 4000), 1) << "the oldest silent connection is still held";
  EXPECT_EQ(fate(idle.front()), "404");
  // A bound generous for a callback read as it comes, yet inside the receive limit.
  std::string reply = browse_within(s.port, get("/signin?code=through&state=" + s.state), 4s);
  EXPECT_TRUE(reply.starts_with(OK)) << reply;
  EXPECT_EQ(main_navigations(),
            std::vector<std::string>{std::string(SERVER) + "/api/auth/desktop?code=through"});
  // The newest waited, unanswered, until the end.
  ASSERT_TRUE(closes(s.port));
  EXPECT_EQ(fate(idle.back()), "closed");
  for (int fd : idle) ::close(fd);
}

// A hundred threads that each hold a silent connection until the listener lets it go, then
// open the next at once, hold up no callback either.
TEST_F(SignInListenerTest, ThreadsReopeningIdleConnectionsHoldUpNoCallback) {
  Started s = start();
  std::atomic<bool> done{false};
  std::atomic<long> opened{0};
  std::vector<std::thread> churn;
  for (int i = 0; i < 100; ++i) {
    churn.emplace_back([&] {
      while (!done) {
        int fd = open_quietly(s.port);
        if (fd < 0) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        ++opened;
        // Until the listener answers or closes it (or the test ends).
        for (pollfd watched{fd, POLLIN, 0}; !done && ::poll(&watched, 1, 50) == 0;) {
        }
        ::close(fd);
      }
    });
  }
  while (opened < 100) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // the listener has them all by now
  // Generous, yet far inside the time a listener that let them hold it up would take.
  std::string reply = browse_within(s.port, get("/signin?code=churned&state=" + s.state), 15s);
  done = true;
  for (auto& thread : churn) thread.join();
  EXPECT_TRUE(reply.starts_with(OK)) << reply;
  EXPECT_EQ(main_navigations(),
            std::vector<std::string>{std::string(SERVER) + "/api/auth/desktop?code=churned"});
}

// The request line may come in more than one segment; the listener reads on to its end.
TEST_F(SignInListenerTest, ARequestLineInTwoSegmentsIsReadWhole) {
  Started s = start();
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = get("/signin?code=split&state=" + s.state);
  const std::size_t cut = request.find("state=") + 3;
  ASSERT_EQ(::send(fd, request.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
  std::this_thread::sleep_for(300ms);
  const std::string rest = request.substr(cut);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  std::string reply;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  EXPECT_TRUE(reply.starts_with(OK)) << reply;
  EXPECT_EQ(main_navigations(),
            std::vector<std::string>{std::string(SERVER) + "/api/auth/desktop?code=split"});
}

TEST_F(SignInListenerTest, AcceptedCodesReachWindowMainDecoded) {
  struct Case {
    std::string query;  // "{}" stands for the state
    std::string code;   // as window main receives it
  };
  const std::vector<Case> cases = {
      {"code=abc_DEF-123&state={}", "abc_DEF-123"},
      {"state={}&code=" + std::string(128, 'Z'), std::string(128, 'Z')},
      {"code=first&code=second&state={}", "first"},
      {"code=%61b%5Fc%2D9&state={}", "ab_c-9"},
      {"code=abc&state={}&state=other", "abc"},
  };
  for (const Case& c : cases) {
    Started s = start();
    std::string query = c.query;
    query.replace(query.find("{}"), 2, s.state);
    std::string reply = browse(s.port, get("/signin?" + query));
    EXPECT_TRUE(reply.starts_with(OK)) << c.query << ": " << reply;
    auto navigations = main_navigations();
    ASSERT_FALSE(navigations.empty()) << c.query;
    EXPECT_EQ(navigations.back(), std::string(SERVER) + "/api/auth/desktop?code=" + c.code);
  }
}

TEST_F(SignInListenerTest, OnlyTheNewestListenerServes) {
  Started first = start();
  Started second = start();
  ASSERT_NE(first.port, second.port);
  ASSERT_NE(first.state, second.state);
  // The first stops without answering, even a callback with its own state.
  std::string reply = browse(first.port, get("/signin?code=old&state=" + first.state));
  EXPECT_FALSE(reply.starts_with(OK)) << reply;
  EXPECT_TRUE(closes(first.port));
  EXPECT_TRUE(
      browse(second.port, get("/signin?code=old&state=" + first.state)).starts_with(NOT_FOUND));
  EXPECT_TRUE(browse(second.port, get("/signin?code=new&state=" + second.state)).starts_with(OK));
  EXPECT_EQ(main_navigations(),
            std::vector<std::string>{std::string(SERVER) + "/api/auth/desktop?code=new"});
}

TEST_F(SignInListenerTest, AListenerEndsByItselfAfterItsLifetime) {
  // A listener of its own, as a start makes one, with a short lifetime.
  SignInListener listener;
  listener.socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.socket, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);
  listener.state = "s";
  listener.base = std::string(SERVER);
  listener.app = &app;
  listener.generation = sign_in_generation.load();
  threads.emplace_back([listener = std::move(listener)]() mutable {
    serve_sign_in_callback(std::move(listener), 300ms);
  });
  EXPECT_TRUE(closes(port));
  EXPECT_TRUE(main_navigations().empty());
}

TEST_F(SignInListenerTest, WithoutAServerNothingStarts) {
  app.state<Server>().current.set(std::nullopt);
  EXPECT_FALSE(begin_sign_in(app));
  EXPECT_TRUE(shell.opened_links().empty());
}

TEST_F(SignInListenerTest, TheSignInActionStartsAListenerAndIsCancelled) {
  MainWindowContext context{.app = &app,
                            .server = std::string(SERVER),
                            .start_url = std::string(SERVER),
                            .start_origin = std::string(SERVER)};
  EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://signin"));
  auto links = shell.opened_links();
  ASSERT_EQ(links.size(), 1u);
  Started s = read_start(links.front());
  EXPECT_TRUE(browse(s.port, get("/signin?code=c&state=" + s.state)).starts_with(OK));
  EXPECT_EQ(main_navigations(),
            std::vector<std::string>{std::string(SERVER) + "/api/auth/desktop?code=c"});

  app.state<Server>().current.set(std::nullopt);
  EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://signin"));
  EXPECT_EQ(shell.opened_links().size(), 1u);
}

// Counts what reaches it once it is marked gone, as a freed shell would be reached.
class TripwireShell : public testing::FakeShell {
 public:
  using FakeShell::FakeShell;
  void post_to_main(std::function<void()> fn) override {
    if (gone) ++reached_after_gone;
    FakeShell::post_to_main(std::move(fn));
  }
  std::atomic<bool> gone{false};
  std::atomic<int> reached_after_gone{0};
};

// The program's exit stops the listener's thread and returns only once it has ended: a
// callback that comes during the exit never reaches the shell after it.
TEST(SignInExit, ACallbackDuringTheExitNeverReachesTheShellAfterIt) {
  testing::TempDir dir;
  TripwireShell shell{dir.path()};
  App app;
  app.attach(shell);
  register_startup_states(app);
  app.manage(std::make_shared<Server>());
  app.state<Server>().current.set(std::string(SERVER));
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    shell.gone = false;
    std::stop_source exit;
    std::optional<std::thread> listener;
    {
      runtime::ExitScope scope(exit.get_token());  // as the program's main thread follows its exit
      listener = begin_sign_in(app);
    }
    ASSERT_TRUE(listener);
    Started s = SignInListenerTest::read_start(shell.opened_links().back());
    // The callback races the exit, coming a little before, at the same time or after it.
    std::string reply;
    std::thread browser([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 8 * 500));
      reply = browse(s.port, get("/signin?code=late&state=" + s.state));
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round % 5 * 700));
    exit.request_stop();
    shell.gone = true;  // from here on, the shell may be destroyed
    browser.join();
    listener->join();
    EXPECT_EQ(shell.reached_after_gone, 0) << "the listener reached the shell after the exit";
    EXPECT_TRUE(closes(s.port));
    shell.run_posted();
  }
  // A listener the exit found waiting ends with it, whatever is open.
  shell.gone = false;
  std::stop_source exit;
  std::optional<std::thread> listener;
  {
    runtime::ExitScope scope(exit.get_token());
    listener = begin_sign_in(app);
  }
  ASSERT_TRUE(listener);
  Started s = SignInListenerTest::read_start(shell.opened_links().back());
  int idle = connect_to(s.port);
  ASSERT_GE(idle, 0);
  exit.request_stop();
  shell.gone = true;
  EXPECT_TRUE(closes(s.port));
  EXPECT_EQ(browse(s.port, get("/signin?code=after&state=" + s.state)), "(refused)");
  listener->join();
  ::close(idle);
  EXPECT_EQ(shell.reached_after_gone, 0);
  // Once the program is ending, no listener starts.
  {
    runtime::ExitScope scope(exit.get_token());
    EXPECT_FALSE(begin_sign_in(app));
  }
  EXPECT_EQ(shell.reached_after_gone, 0);
}

}  // namespace
}  // namespace mirl
