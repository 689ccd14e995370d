#pragma once
// The single-instance guard. The running copy holds an flock()ed lock file for its whole
// life, so a copy that died (even by SIGKILL) leaves no guard behind; a later copy that
// cannot take the lock hands its arguments and working folder to the holder over a local
// socket and ends. A holder that is ending stops listening and answers no more, and a later
// copy then waits for the lock and runs itself. A copy started by a restart first waits for
// the copy it replaces to end, since that one's exit may take longer than any bound.

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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

// A process as the restart names it: its id and its start time (clock ticks after boot), so
// that an id the system has given to another process since is not mistaken for it.
struct ProcessIdentity {
  long pid = 0;
  unsigned long long started = 0;
};

std::optional<ProcessIdentity> process_identity(long pid);  // none when there is no such process
std::optional<ProcessIdentity> this_process();
std::string encode_process(const ProcessIdentity& process);
std::optional<ProcessIdentity> decode_process(std::string_view text);

// True while that process runs: it exists, is not a zombie and is the one that was named.
bool process_runs(const ProcessIdentity& process);

// Blocks until that process has ended, however long that takes.
void wait_for_end(const ProcessIdentity& process,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// Where a copy started by a restart finds the process it replaces.
inline constexpr const char* kReplacesVariable = "MIRL_REPLACES";

// Starts the program again, detached, to replace this process: the new copy waits until this
// one has ended, however long its exit takes, before it claims the instance.
bool start_replacement(const QString& program, const QStringList& args);

// In a copy started by start_replacement, waits for the process it replaces to end (else
// returns at once), and takes the variable out of the environment so that no child inherits
// it. Call before claim_instance.
void wait_for_replaced_copy();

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
