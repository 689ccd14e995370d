/*
 * Decides which copy of the program runs and lets later copies pass their arguments to it.
 * guard_paths picks a private folder for a lock file and a socket; claim_instance then either
 * takes an exclusive flock on the lock file or connects to the holder's Unix socket, sends one
 * JSON line with the arguments and working folder, and waits for "ok\n". On the holder's side,
 * InstanceServer reads one line from each connection, queues the handler, and answers only after
 * the handler has run. For a restart, a process is named by its pid and its start time from /proc;
 * the new copy must call wait_for_replaced_copy before claim_instance, and listen must run only
 * once the lock is held.
 */
#include "shell/qt/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "platform/files.hpp"
#include "platform/system.hpp"

namespace mirl::qt {
namespace {

using Clock = std::chrono::steady_clock;

// Qt binds at a longer temporary name (the path plus about eight characters) before
// renaming, and sun_path holds 107 characters.
constexpr std::size_t kMaxSocketPath = 96;

std::string system_error(int error) { return std::strerror(error); }

// The identifier becomes a file name and part of a /tmp folder name. Only letters, digits, '.',
// '-' and '_' are allowed, with at most 64 characters and no leading dot, so it can hold no '/'
// and cannot be "." or "..": "my.app" passes, ".x" and "a/b" fail.
bool valid_identifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 64 || identifier.front() == '.') return false;
  return std::ranges::all_of(identifier, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// XDG_RUNTIME_DIR when it names a folder of this user that others cannot write to.
std::optional<std::filesystem::path> runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path dir(value);
  if (!dir.is_absolute()) return std::nullopt;
  // The folder must be a directory owned by this user, with no group or other write bit (022), and
  // writable and searchable by us; if not, guard_paths falls back to /tmp.
  struct stat st {};
  if (::stat(value, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 022) != 0 || ::access(value, W_OK | X_OK) != 0) {
    return std::nullopt;
  }
  return dir;
}

// A folder under /tmp that only this user can enter; refuses one that someone else made.
std::expected<std::filesystem::path, std::string> private_tmp_dir(std::string_view identifier) {
  const auto uid = ::getuid();
  // For identifier "app" and uid 1000 this gives /tmp/app-1000.
  std::filesystem::path dir = "/tmp/" + std::string(identifier) + "-" + std::to_string(uid);
  // EEXIST is accepted so that a folder from an earlier run is reused; the checks below decide
  // whether it can be trusted.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("can't create the folder " + dir.string() + ": " + system_error(errno));
  }
  struct stat st {};
  // lstat, not stat: a symbolic link placed at this name is not seen as a directory, so it is
  // refused below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected("can't read the folder " + dir.string() + ": " + system_error(errno));
  }
  // Mode & 077 demands that no group or other permission bit is set at all, which is stricter than
  // the 022 test on the runtime folder.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return std::unexpected("the folder " + dir.string() + " is not private to this user");
  }
  return dir;
}

// Closes the descriptor on every early return. Setting fd to -1 hands ownership on, as try_take
// does on success.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A connected socket to the holder, or -1 while nobody listens yet.
int connect_to(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = socket_path.native();
  // sun_path must also hold the terminating null, so a path exactly as long as the array is
  // refused.
  if (text.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Any failure here, whether no socket file or no listener, gives -1, and claim_instance treats
  // that as a holder that is not listening yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The time left is recomputed on each round, so restarts after EINTR never run past the deadline.
// Error or hang-up events also wake poll; the following send or recv then reports them.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// One deadline covers both sending the line and reading the answer.
std::expected<void, std::string> send_and_wait(int fd, const std::string& line,
                                               std::chrono::milliseconds answer) {
  const auto deadline = Clock::now() + answer;
  std::size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that
    // would end this process.
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline))
        return std::unexpected("the running copy took no message");
    } else {
      return std::unexpected("sending failed: " + system_error(errno));
    }
  }
  // The reply is collected up to its first newline, and only exactly "ok" counts: "ok\n" succeeds,
  // "no\n" is a refusal. More than 64 bytes without a newline is rejected.
  std::string reply;
  for (;;) {
    char chunk[64];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      reply.append(chunk, static_cast<std::size_t>(n));
      if (auto end = reply.find('\n'); end != std::string::npos) {
        if (reply.substr(0, end) == "ok") return {};
        return std::unexpected("the running copy refused the message");
      }
      if (reply.size() > 64) return std::unexpected("the running copy answered nonsense");
    } else if (n == 0) {
      return std::unexpected("the running copy closed the connection");
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(fd, POLLIN, deadline))
        return std::unexpected("the running copy did not answer");
    } else {
      return std::unexpected("reading the answer failed: " + system_error(errno));
    }
  }
}

}  // namespace

// The runtime folder is used only while the socket path stays within kMaxSocketPath; for example,
// /run/user/1000/app.sock has 23 characters. The lock and the socket always share one folder.
std::expected<GuardPaths, std::string> guard_paths(std::string_view identifier) {
  if (!valid_identifier(identifier)) {
    return std::unexpected("the identifier \"" + std::string(identifier) + "\" can't name a file");
  }
  const std::string name(identifier);
  if (auto dir = runtime_dir()) {
    GuardPaths paths{*dir / (name + ".lock"), *dir / (name + ".sock")};
    if (paths.socket.native().size() <= kMaxSocketPath) return paths;
  }
  auto dir = private_tmp_dir(identifier);
  if (!dir) return std::unexpected(dir.error());
  return GuardPaths{*dir / (name + ".lock"), *dir / (name + ".sock")};
}

// The moved-from lock is left holding -1, so its destructor closes nothing.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // The current descriptor is released before taking the other one, so the lock this object held
    // is dropped and not leaked.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  // Closing the only descriptor drops the flock; the file stays, as removing it would let
  // two copies lock two different files.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<std::variant<InstanceLock, InstanceLock::Held>, std::string> InstanceLock::try_take(
    const std::filesystem::path& lock_file) {
  // Close-on-exec, so that no child process keeps the lock after this copy is gone.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected("can't open the lock file " + lock_file.string() + ": " +
                           system_error(errno));
  }
  // The guard closes the descriptor on each error return below; the success path takes it out of
  // the guard with exchange.
  Fd guard(fd);
  struct stat st {};
  // O_NOFOLLOW already refused a symbolic link. fstat checks the file that was actually opened, so
  // no rename between a check and the open can slip past.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    return std::unexpected("the lock file " + lock_file.string() + " is not this user's");
  }
  // LOCK_NB never blocks: EWOULDBLOCK means another open of the file holds the lock, reported as
  // Held. EINTR is simply tried again.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Held{};
    return std::unexpected("can't lock " + lock_file.string() + ": " + system_error(errno));
  }
  ::fchmod(fd, 0600);
  return InstanceLock(std::exchange(guard.fd, -1));
}

// Each message is one JSON line. A compact dump escapes any newline inside the strings, so the
// final '\n' alone marks its end. The replace handler swaps invalid UTF-8 in args or cwd for
// replacement characters instead of throwing.
std::string encode_hand_over(const HandOver& message) {
  auto encode = [&](const std::vector<std::string>& args) {
    nlohmann::json json{{"args", args}, {"cwd", message.cwd}};
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  };
  auto line = encode(message.args);
  // The running copy drops longer messages; it reads neither field, so keep the message.
  if (line.size() > kMaxHandOverBytes) line = encode({});
  return line;
}

// Parsing without exceptions yields a discarded value instead of throwing. Extra keys are ignored,
// but a single argument that is not a string rejects the whole message.
std::expected<HandOver, std::string> decode_hand_over(std::string_view line) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("not a JSON object");
  auto args = json.find("args");
  auto cwd = json.find("cwd");
  if (args == json.end() || !args->is_array()) return std::unexpected("args is not a list");
  if (cwd == json.end() || !cwd->is_string()) return std::unexpected("cwd is not a text");
  HandOver message;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::unexpected("an argument is not a text");
    message.args.push_back(arg.get<std::string>());
  }
  message.cwd = cwd->get<std::string>();
  return message;
}

// Each round tries the lock, then the socket, 50 ms apart. The deadline is checked only after a
// round, so even a zero wait makes one attempt, and the last send's own answer window can push the
// total past times.wait.
std::expected<std::variant<Claimed, HandedOverTo>, std::string> claim_instance(
    const GuardPaths& paths, const HandOver& message, HandOverTimes times) {
  const auto deadline = Clock::now() + times.wait;
  std::string note = "the running copy does not accept connections";
  for (;;) {
    // Try the lock again on every round: the holder may have ended meanwhile.
    auto taken = InstanceLock::try_take(paths.lock);
    // Open and ownership errors end the claim at once and are not retried.
    if (!taken) return std::unexpected(taken.error());
    if (auto* lock = std::get_if<InstanceLock>(&*taken)) return Claimed{std::move(*lock), paths};

    if (int fd = connect_to(paths.socket); fd >= 0) {
      // The connection is closed when this block ends, whether the send worked or not.
      Fd connection(fd);
      auto sent = send_and_wait(fd, encode_hand_over(message), times.answer);
      if (sent) return HandedOverTo{true, {}};
      // A holder that is ending drops the message; its lock comes free once it has gone.
      note = sent.error();
    }
    // note keeps the last send error; it keeps its first text if no connection ever succeeded.
    if (Clock::now() >= deadline) return HandedOverTo{false, note};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// Far more than the kernel writes: 52 numbers and a name of at most 64 bytes.
constexpr std::size_t STAT_LIMIT = 4096;

struct ProcessStat {
  char state = '?';
  unsigned long long started = 0;
};

// The state and start time from /proc/<pid>/stat; none when no such process exists.
std::optional<ProcessStat> read_stat(long pid) {
  // A process that ends between the open and the read fails the read (ESRCH): that is no
  // process either, never an exception.
  auto read = platform::read_file_within("/proc/" + std::to_string(pid) + "/stat", STAT_LIMIT);
  if (!read) return std::nullopt;
  const std::string& line = *read;
  // The name in parentheses may hold blanks and parentheses itself: the fields follow the
  // last ')'. The state is the 3rd field, the start time the 22nd.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Counting from the field after the name, fields[0] is the state (3rd field) and fields[19] the
  // start time (22nd, since 22 - 3 = 19). For "12 (a) b) S 1 ...", the last ')' is the one before
  // " S", so fields[0] is "S".
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(line).substr(close + 1);
  while (!rest.empty()) {
    auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // Fewer than 20 fields means the start time is missing.
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcessStat stat{fields[0][0], 0};
  auto [_, error] =
      std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), stat.started);
  if (error != std::errc()) return std::nullopt;
  return stat;
}

}  // namespace

std::optional<ProcessIdentity> process_identity(long pid) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return ProcessIdentity{pid, stat->started};
}

std::optional<ProcessIdentity> this_process() { return process_identity(::getpid()); }

// pid 4242 started at tick 987654 becomes "4242:987654", and decode_process reverses it.
std::string encode_process(const ProcessIdentity& process) {
  return std::to_string(process.pid) + ":" + std::to_string(process.started);
}

std::optional<ProcessIdentity> decode_process(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ProcessIdentity process;
  auto pid = text.substr(0, colon);
  auto started = text.substr(colon + 1);
  // Each part must be used whole: "12x:5", ":5" and "12:" fail, and "-5:1" parses but is refused
  // because the pid is not positive.
  auto [pid_end, pid_error] = std::from_chars(pid.data(), pid.data() + pid.size(), process.pid);
  auto [started_end, started_error] =
      std::from_chars(started.data(), started.data() + started.size(), process.started);
  if (pid_error != std::errc() || pid_end != pid.data() + pid.size() || process.pid <= 0 ||
      started_error != std::errc() || started_end != started.data() + started.size())
    return std::nullopt;
  return process;
}

// False when the stat can't be read (the process ended), when the start time differs (the pid was
// reused), or when the process is a zombie or dead.
bool process_runs(const ProcessIdentity& process) {
  auto stat = read_stat(process.pid);
  // A zombie has ended and let go of its files (the lock among them); only its parent's
  // wait is missing, which may never come.
  return stat && stat->started == process.started && stat->state != 'Z' && stat->state != 'X';
}

void wait_for_end(const ProcessIdentity& process, std::chrono::milliseconds poll) {
  while (process_runs(process)) std::this_thread::sleep_for(poll);
}

// The child gets this whole environment plus kReplacesVariable naming this process. If this
// process's identity can't be read, the variable is left out and the new copy will not wait. The
// result is startDetached's answer to whether the program started.
bool start_replacement(const QString& program, const QStringList& args) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(args);
  auto environment = QProcessEnvironment::systemEnvironment();
  if (auto self = this_process()) {
    environment.insert(kReplacesVariable, QString::fromStdString(encode_process(*self)));
  }
  process.setProcessEnvironment(environment);
  return process.startDetached();
}

void wait_for_replaced_copy() {
  // The variable is removed before waiting, even when it is malformed, so no child started later
  // inherits it.
  const char* value = std::getenv(kReplacesVariable);
  if (value == nullptr) return;
  auto replaced = decode_process(value);
  ::unsetenv(kReplacesVariable);
  if (!replaced) {
    platform::log_line("single instance", "ignored a malformed " + std::string(kReplacesVariable));
    return;
  }
  wait_for_end(*replaced);
}

InstanceServer::InstanceServer(std::filesystem::path socket, Handler handler,
                               std::chrono::milliseconds per_connection, QObject* parent)
    : QObject(parent),
      socket_(std::move(socket)),
      handler_(std::move(handler)),
      per_connection_(per_connection) {
  // UserAccessOption makes Qt restrict the socket to the owning user.
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &InstanceServer::accept_pending);
}

InstanceServer::~InstanceServer() { close(); }

// removeServer deletes whatever socket file is at the name; called without the lock, it would cut
// off a live holder.
std::expected<void, std::string> InstanceServer::listen() {
  const auto name = QString::fromStdString(socket_.string());
  // Only the lock holder gets here, so a socket file found now is a dead copy's.
  QLocalServer::removeServer(name);
  if (!server_.listen(name)) {
    return std::unexpected("can't listen on " + socket_.string() + ": " +
                           server_.errorString().toStdString());
  }
  return {};
}

void InstanceServer::close() {
  // Pending connections go with the listener; accepted ones are the server's children.
  server_.close();
  // abort closes each connection without writing "ok", so a waiting sender sees the connection
  // closed and keeps retrying until the lock comes free.
  for (auto* socket : server_.findChildren<QLocalSocket*>()) socket->abort();
}

// For each connection, a single-shot timer owned by the socket aborts it after per_connection_
// whatever its state, and a disconnect deletes the socket and the timer with it. The Reading state
// lives in a shared_ptr captured by the lambda, so it lasts as long as the connection.
void InstanceServer::accept_pending() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    auto timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    timer->start(per_connection_);
    connect(socket, &QLocalSocket::readyRead, this,
            [this, socket, state = std::make_shared<Reading>()] { read_from(*socket, *state); });
  }
}

// Only the first line of a connection is used; bytes after its newline and any later data are read
// and thrown away.
void InstanceServer::read_from(QLocalSocket& socket, Reading& state) {
  if (state.done) {
    socket.readAll();
    return;
  }
  while (socket.bytesAvailable() > 0) {
    // Reads are capped at 64 KiB, and in total at one byte past the limit. With an empty buffer,
    // room is 1048577, so up to 65536 bytes are read; that extra byte lets the size test below
    // notice an over-long message.
    const auto room = static_cast<qint64>(kMaxHandOverBytes) + 1 - state.buffer.size();
    state.buffer.append(socket.read(std::min<qint64>(room, 64 * 1024)));
    if (auto end = state.buffer.indexOf('\n'); end >= 0) {
      state.done = true;
      auto message = decode_hand_over(std::string_view(state.buffer.constData(), end));
      state.buffer.clear();
      if (!message) {
        platform::log_line("single instance", "dropped a message: " + message.error());
        socket.abort();
        return;
      }
      // The handler runs on a later turn of this object's loop. The QPointer is cleared if the
      // socket was deleted meanwhile (for example, after the timer aborted it), and then no answer
      // is written.
      QMetaObject::invokeMethod(
          this,
          [this, socket = QPointer<QLocalSocket>(&socket),
           message = std::move(*message)]() mutable {
            handler_(std::move(message.args), std::move(message.cwd));
            if (!socket) return;
            socket->write("ok\n");
            socket->disconnectFromServer();
          },
          Qt::QueuedConnection);
      return;
    }
    // More than kMaxHandOverBytes with no newline: the connection is dropped without an answer.
    if (state.buffer.size() > static_cast<qsizetype>(kMaxHandOverBytes)) {
      state.done = true;
      state.buffer.clear();
      socket.abort();
      return;
    }
  }
}

}  // namespace mirl::qt
