/*
 * Runs the Bun fixture server as a child joined by two pipes: the test writes the child's standard
 * input and reads its standard output, while standard error stays shared with the test. The
 * constructor reads the first output line to get the port, or two ports over TLS, and if they
 * don't come it kills the child and throws. Each control call then goes over plain HTTP to the
 * control port through one client, and a failed send or a reply outside 2xx becomes an exception.
 */
#include "fixture_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

// The test's own environment is passed to the child as it stands.
extern char** environ;

namespace mirl::testing {
namespace {

constexpr auto start_limit = std::chrono::seconds(10);

// The first line the child writes, or what came before the deadline or the end of output.
std::string read_first_line(int fd, bool& complete) {
  // One deadline covers the whole line, and each poll waits only for the time left, so a child
  // that trickles bytes still can't hold the test past start_limit. Reading one byte at a time
  // takes nothing past the newline from the pipe, and a line longer than 256 bytes comes back with
  // complete still false.
  const auto deadline = std::chrono::steady_clock::now() + start_limit;
  std::string line;
  complete = false;
  while (line.size() < 256) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return line;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    // A signal interrupted the wait, so poll again with what is left of the deadline.
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return line;
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means the child closed its output, as when it exits before printing.
    if (got <= 0) return line;
    if (c == '\n') {
      complete = true;
      return line;
    }
    line += c;
  }
  return line;
}

}  // namespace

FixtureTls make_fixture_certificate(const std::filesystem::path& dir) {
  FixtureTls made{.key = dir / "key.pem", .cert = dir / "cert.pem"};
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
      made.key.string() + " -out " + made.cert.string() + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return made;
}

FixtureServer::FixtureServer(std::optional<FixtureTls> tls)
    : secure_(tls.has_value()), client_(std::chrono::seconds(10)) {
  int to_child[2];
  int from_child[2];
  // O_CLOEXEC keeps every pipe end out of the child; the dup2 actions below give it just the two
  // it needs, as descriptors 0 and 1, on which the flag doesn't carry over.
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::string bun = MIRL_BUN;
  std::string script = MIRL_SOURCE_DIR "/tests/fixtures/server/server.ts";
  std::vector<std::string> args = {bun, script, "--exit-with-stdin"};
  if (tls)
    args.insert(args.end(), {"--tls-key", tls->key.string(), "--tls-cert", tls->cert.string()});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, bun.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  stdin_fd_ = to_child[1];
  stdout_fd_ = from_child[0];
  // posix_spawn reports its failure as its return value, not in errno.
  if (spawned != 0) {
    ::close(stdin_fd_);
    ::close(stdout_fd_);
    throw std::runtime_error("can't run " + bun + ": " + std::strerror(spawned));
  }
  process_ = platform::ChildProcess(pid);

  bool complete = false;
  std::string line = read_first_line(stdout_fd_, complete);
  constexpr std::string_view prefix = "listening ";
  if (complete && line.starts_with(prefix)) {
    try {
      std::size_t used = 0;
      // Over TLS the line is "listening <port> <control port>". For "listening 4431 4432", stoi
      // reads 4431 with used 4, and the second stoi reads " 4432", skipping the space; on plain
      // HTTP one number serves as both ports.
      port_ = std::stoi(line.substr(prefix.size()), &used);
      control_port_ = secure_ ? std::stoi(line.substr(prefix.size() + used)) : port_;
    } catch (const std::exception&) {
      // A line that isn't a number leaves port_ at 0, which the check below turns into a start
      // failure.
      port_ = 0;
    }
  }
  if (port_ <= 0 || port_ > 65535 || control_port_ <= 0 || control_port_ > 65535) {
    // No destructor runs when a constructor throws, so the child and the pipes are ended here.
    process_.kill();
    ::close(stdin_fd_);
    ::close(stdout_fd_);
    throw std::runtime_error("the fixture server didn't start (its first line: \"" + line +
                             "\"); its standard error is above");
  }
}

FixtureServer::~FixtureServer() {
  process_.kill();
  ::close(stdin_fd_);
  ::close(stdout_fd_);
}

std::string FixtureServer::origin() const {
  return (secure_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

nlohmann::json FixtureServer::control(const std::string& method, const std::string& path,
                                      const nlohmann::json* body) {
  // The control API is always plain HTTP, even when the fixture serves HTTPS.
  net::HttpRequest request{.method = method,
                           .url = "http://127.0.0.1:" + std::to_string(control_port_) + path,
                           .headers = {},
                           .body = {},
                           .limit = {}};
  if (body) net::set_json_body(request, *body);
  auto reply = client_.send(request);
  if (!reply) throw std::runtime_error("fixture control " + path + ": " + reply.error());
  if (reply->status < 200 || reply->status > 299) {
    throw std::runtime_error("fixture control " + path + " answered " +
                             std::to_string(reply->status) + ": " + reply->body_text());
  }
  // A reply body that isn't JSON makes parse throw.
  return nlohmann::json::parse(reply->body_text());
}

void FixtureServer::script(const nlohmann::json& rule) {
  control("POST", "/__control/script", &rule);
}

nlohmann::json FixtureServer::requests() { return control("GET", "/__control/requests", nullptr); }

void FixtureServer::reset() {
  const nlohmann::json nothing = nlohmann::json::object();
  control("POST", "/__control/reset", &nothing);
}

int FixtureServer::ws_send(const std::string& text) {
  const nlohmann::json body = {{"text", text}};
  return control("POST", "/__control/ws-send", &body).at("sent").get<int>();
}

int FixtureServer::ws_send(const std::string& text, std::size_t repeat, const std::string& opcode) {
  const nlohmann::json body = {{"text", text}, {"repeat", repeat}, {"opcode", opcode}};
  return control("POST", "/__control/ws-send", &body).at("sent").get<int>();
}

int FixtureServer::ws_close(bool abrupt) {
  const nlohmann::json body = {{"abrupt", abrupt}};
  return control("POST", "/__control/ws-close", &body).at("closed").get<int>();
}

int FixtureServer::ws_drop() {
  const nlohmann::json nothing = nlohmann::json::object();
  return control("POST", "/__control/ws-drop", &nothing).at("dropped").get<int>();
}

nlohmann::json FixtureServer::sockets() { return control("GET", "/__control/ws", nullptr); }

nlohmann::json FixtureServer::parts() { return control("GET", "/__control/parts", nullptr); }

}  // namespace mirl::testing
