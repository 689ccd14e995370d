#pragma once
// The single-instance guard. The running copy holds an flock()ed lock file for its whole
// life, so a copy that died (even by SIGKILL) leaves no guard behind; a later copy that
// cannot take the lock hands its arguments and working folder to the holder over a local
// socket and ends. A holder that is ending stops listening and answers no more, and a later
// copy then waits for the lock and runs itself.

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirl::qt {

// Largest message a second copy may send; a longer one is dropped.
inline constexpr std::size_t kMaxHandOverBytes = 1024 * 1024;

struct GuardPaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
};

// The guard's files for this identifier and user: in $XDG_RUNTIME_DIR when it is set and
// usable, else in a private folder /tmp/<identifier>-<uid>. Creates that folder if needed.
std::expected<GuardPaths, std::string> guard_paths(std::string_view identifier);

// The lock held by the running copy; released when destroyed (or when the process ends).
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  struct Held {};  // another process holds the lock
  static std::expected<std::variant<InstanceLock, Held>, std::string> try_take(
      const std::filesystem::path& lock_file);

  void release();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What a second copy sends.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

std::string encode_hand_over(const HandOver& message);
std::expected<HandOver, std::string> decode_hand_over(std::string_view line);

struct HandOverTimes {
  // How long to keep trying while the holder is starting (not listening yet) or ending
  // (listening no more, or leaving the message unanswered).
  std::chrono::milliseconds wait{10000};
  std::chrono::milliseconds answer{3000};  // for one attempt's acknowledgement
};

// The result of claiming: this process is the running copy (holds the lock), or it handed
// over to the running copy. `answered` is false when the holder neither acknowledged nor let
// go of the lock within the bounds (the copy still ends: a second one must not run beside
// the holder).
struct Claimed {
  InstanceLock lock;
  GuardPaths paths;
};
struct HandedOverTo {
  bool answered = false;
  std::string note;  // why not answered
};

// Takes the lock, or connects to its holder and sends the message; retries both while
// the holder starts or ends. Blocking; needs no Qt application object.
std::expected<std::variant<Claimed, HandedOverTo>, std::string> claim_instance(
    const GuardPaths& paths, const HandOver& message, HandOverTimes times = {});

// The running copy's side: listens on the socket and calls the handler (on the thread of
// this object, queued) for every well-formed message, and acknowledges it once the handler
// has run: a message whose handler never ran (the loop ended first) is never acknowledged.
class InstanceServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  InstanceServer(std::filesystem::path socket, Handler handler,
                 std::chrono::milliseconds per_connection = std::chrono::seconds(5),
                 QObject* parent = nullptr);
  ~InstanceServer() override;

  // Removes a socket left by a dead copy and listens; owner-only access.
  std::expected<void, std::string> listen();
  // Stops listening and drops every open connection unanswered.
  void close();

 private:
  struct Reading {
    QByteArray buffer;
    bool done = false;
  };
  void accept_pending();
  void read_from(QLocalSocket& socket, Reading& state);

  std::filesystem::path socket_;
  Handler handler_;
  std::chrono::milliseconds per_connection_;
  QLocalServer server_;
};

}  // namespace mirl::qt
