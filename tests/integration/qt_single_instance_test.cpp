// The single-instance guard on real lock files and local sockets.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "qt_support.hpp"
#include "shell/qt/qt_shell.hpp"
#include "shell/qt/single_instance.hpp"
#include "temp_dir.hpp"

namespace mirl::qt {
namespace {

using test_support::wait_until;

using namespace std::chrono_literals;

// Runs fn on a thread while the main thread keeps the event loop turning.
template <class T>
std::optional<T> off_main(std::function<T()> fn, std::chrono::milliseconds limit = 15s) {
  // std::async with launch::async runs fn on its own thread. If the limit passes, the function
  // still waits on leaving, because the destructor of a future from std::async blocks until fn
  // ends. The nullopt only records that the limit was passed.
  auto result = std::async(std::launch::async, std::move(fn));
  // The future is polled with a zero wait while wait_until turns the Qt event loop. A blocking
  // get() would stop the main thread, and the server under test, which lives on that thread, would
  // then never read the client's connection.
  if (!wait_until([&] { return result.wait_for(0s) == std::future_status::ready; }, limit)) {
    return std::nullopt;
  }
  // get() hands back fn's value, or rethrows whatever fn threw.
  return result.get();
}

// Connects as a bare Unix-socket client that bypasses the hand-over protocol, so a test can send
// nothing or junk. It returns -1 when the connection fails.
int connect_raw(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most sizeof(sun_path) - 1 bytes keeps the last byte zero from the {}
  // initialisation. A path that is too long is cut short but stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; false when it is still open after the limit.
bool peer_closes(int fd, std::chrono::seconds limit) {
  // SO_RCVTIMEO makes each recv give up after the limit with -1 and EAGAIN, which yields false.
  // The timer restarts on every recv that gets data, which is then thrown away.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char chunk[256];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    // A peer that closes with unread bytes still queued, as the flood connection does, shows up as
    // ECONNRESET instead of a clean 0, so it also counts as closed.
    if (n < 0) return errno == ECONNRESET;
  }
}

// Sets or unsets one environment variable for a scope and restores the earlier value on
// destruction. Only the name pointer is kept, so the name must outlive the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before setenv or unsetenv, since those calls can
    // invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The test expects a usable XDG_RUNTIME_DIR to hold both files. Every other value must fall back
// to a per-user folder under /tmp with mode 0700.
TEST(GuardPaths, RuntimeFolderOrAPrivateOneInTmp) {
  testing::TempDir runtime;
  {
    EnvVar env("XDG_RUNTIME_DIR", runtime.path().string());
    auto paths = guard_paths("com.lumerhoft.mirl");
    ASSERT_TRUE(paths.has_value()) << paths.error();
    EXPECT_EQ(paths->lock, runtime.path() / "com.lumerhoft.mirl.lock");
    EXPECT_EQ(paths->socket, runtime.path() / "com.lumerhoft.mirl.sock");
  }

  // A world-writable runtime folder is one of the values that must be passed over for the /tmp
  // fallback.
  testing::TempDir open_to_all;
  ::chmod(open_to_all.path().c_str(), 0777);
  // The pid makes the folder distinct per run. For pid 4242 and uid 1000, id ends in
  // "guard-test-4242" and the folder is "/tmp/" + id + "-1000".
  const std::string id = "com.lumerhoft.mirl.guard-test-" + std::to_string(::getpid());
  const std::filesystem::path tmp_dir = "/tmp/" + id + "-" + std::to_string(::getuid());
  // The values cover unset, empty, relative, open to all and nonexistent. Each must fall back to
  // the same /tmp folder.
  for (std::optional<std::string> value :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"relative/run"}, std::optional(open_to_all.path().string()),
        std::optional<std::string>{"/no/such/folder"}}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    EnvVar env("XDG_RUNTIME_DIR", value);
    auto paths = guard_paths(id);
    ASSERT_TRUE(paths.has_value()) << paths.error();
    EXPECT_EQ(paths->socket, tmp_dir / (id + ".sock"));
    struct stat st {};
    // lstat checks whatever sits at that name itself, not a link's target. Only the permission
    // bits are compared, and they must be exactly 0700.
    ASSERT_EQ(::lstat(tmp_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // A folder of that name that others may enter is refused, not used.
  ::chmod(tmp_dir.c_str(), 0755);
  {
    // After the chmod to 0755, the existing folder must be refused with this exact message rather
    // than reused.
    EnvVar env("XDG_RUNTIME_DIR", std::nullopt);
    auto paths = guard_paths(id);
    ASSERT_FALSE(paths.has_value());
    EXPECT_EQ(paths.error(), "the folder " + tmp_dir.string() + " is not private to this user");
  }
  // The /tmp folder lies outside the TempDir, so the test removes it itself.
  std::filesystem::remove_all(tmp_dir);

  // Ids that are empty, contain a slash or "..", or start with a dot must all be refused.
  for (const char* bad : {"", "../etc", "a/b", ".hidden"}) {
    EXPECT_FALSE(guard_paths(bad).has_value()) << bad;
  }
}

TEST(InstanceLock, OneHolderAtATime) {
  testing::TempDir dir;
  const auto file = dir.path() / "app.lock";
  auto first = InstanceLock::try_take(file);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(*first));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The lock file is expected to be created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second take, even from the same process, must succeed with Held. A lock already taken is a
  // normal outcome here, not an error.
  auto second = InstanceLock::try_take(file);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<InstanceLock::Held>(*second));

  // Releasing the first lock lets the third take succeed.
  std::get<InstanceLock>(*first).release();
  auto third = InstanceLock::try_take(file);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(std::holds_alternative<InstanceLock>(*third));

  // A symbolic link planted at the lock's place is not followed.
  const auto link = dir.path() / "planted.lock";
  // The link points at a file that does not exist. Taking the lock through it must fail outright,
  // not report Held, and must not create the target.
  std::filesystem::create_symlink(dir.path() / "elsewhere", link);
  auto planted = InstanceLock::try_take(link);
  EXPECT_FALSE(planted.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

// A forked child takes the lock, reports through a pipe and then pauses until it is killed. The
// lock must be free again once the kernel has reaped the killed holder.
TEST(InstanceLock, DiesWithAKilledHolder) {
  testing::TempDir dir;
  const auto file = dir.path() / "app.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto taken = InstanceLock::try_take(file);
    char ok = taken && std::holds_alternative<InstanceLock>(*taken) ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent closed its write end, so if the child dies before writing, read returns 0 and this
  // assertion fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');

  auto while_alive = InstanceLock::try_take(file);
  ASSERT_TRUE(while_alive.has_value());
  EXPECT_TRUE(std::holds_alternative<InstanceLock::Held>(*while_alive));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto after = InstanceLock::try_take(file);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(std::holds_alternative<InstanceLock>(*after));
}

// A message is encoded as one newline-terminated line, and the decoder takes the line without its
// newline. Quotes and non-ASCII text must come back unchanged.
TEST(HandOverMessage, RoundTripsAndRejectsMalformedLines) {
  HandOver message{{"/opt/mirl/mirl_desktop", "--x", "a \"quoted\" word", "ünï"}, "/home/u/dir"};
  auto line = encode_hand_over(message);
  ASSERT_EQ(line.back(), '\n');
  auto decoded = decode_hand_over(line.substr(0, line.size() - 1));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->args, message.args);
  EXPECT_EQ(decoded->cwd, message.cwd);

  // Arguments that are not UTF-8 still make a message.
  auto odd = decode_hand_over(encode_hand_over({{"\xff\xfe"}, "/"}));
  ASSERT_TRUE(odd.has_value());
  // Only the argument count is checked here, not the bytes that come back.
  EXPECT_EQ(odd->args.size(), 1u);

  // The rejected inputs are: empty, not JSON, not an object, args that are not an array, a
  // non-string argument, a missing cwd and a non-string cwd.
  for (const char* bad :
       {"", "not json", "[]", R"({"args": "x", "cwd": "/"})", R"({"args": [1], "cwd": "/"})",
        R"({"args": []})", R"({"args": [], "cwd": 5})"}) {
    EXPECT_FALSE(decode_hand_over(bad).has_value()) << bad;
  }
}

// A running copy's guard: the lock taken and the server listening in a temporary folder.
class GuardTest : public ::testing::Test {
 protected:
  // Takes the lock as a running copy would. It is kept in an optional so that a test can reset it
  // to play a holder that ends.
  void SetUp() override {
    paths = {dir.path() / "app.lock", dir.path() / "app.sock"};
    auto taken = InstanceLock::try_take(paths.lock);
    ASSERT_TRUE(taken && std::holds_alternative<InstanceLock>(*taken));
    lock.emplace(std::move(std::get<InstanceLock>(*taken)));
  }

  // The callback records each hand-over in received. per_connection bounds how long one client may
  // keep a connection open.
  void listen(std::chrono::milliseconds per_connection = 5s) {
    server = std::make_unique<InstanceServer>(
        paths.socket,
        [this](std::vector<std::string> args, std::string cwd) {
          received.push_back({std::move(args), std::move(cwd)});
        },
        per_connection);
    auto listening = server->listen();
    ASSERT_TRUE(listening.has_value()) << listening.error();
  }

  // Runs claim_instance off the main thread so the main thread keeps serving. It returns nullopt
  // on a timeout, an error, or a Claimed result.
  std::optional<HandedOverTo> second_start(HandOver message, HandOverTimes times = {}) {
    auto result = off_main<std::expected<std::variant<Claimed, HandedOverTo>, std::string>>(
        [&] { return claim_instance(paths, message, times); });
    if (!result || !*result || !std::holds_alternative<HandedOverTo>(**result)) {
      return std::nullopt;
    }
    return std::get<HandedOverTo>(**result);
  }

  // dir is declared first, so it is destroyed last, after the server and the lock whose files lie
  // inside it.
  testing::TempDir dir;
  GuardPaths paths;
  std::optional<InstanceLock> lock;
  std::unique_ptr<InstanceServer> server;
  std::vector<HandOver> received;
};

TEST_F(GuardTest, SecondStartHandsItsArgumentsOver) {
  // A socket file left by a copy that died does not stop the listener.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, paths.socket.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  ASSERT_TRUE(std::filesystem::exists(paths.socket));

  listen();
  struct stat st {};
  ASSERT_EQ(::stat(paths.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The listener must have replaced the stale file with a socket that grants no group or other
  // permission bits.
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto handed = second_start({{"mirl", "--flag", "two words"}, "/some/where"});
  ASSERT_TRUE(handed.has_value());
  EXPECT_TRUE(handed->answered) << handed->note;
  // The callback runs only while the loop turns, which wait_until does.
  ASSERT_TRUE(wait_until([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"mirl", "--flag", "two words"}));
  EXPECT_EQ(received[0].cwd, "/some/where");
}

TEST_F(GuardTest, RogueClientsCannotHangTheRunningCopy) {
  // With a 300 ms per-connection bound, the silent client must be dropped long before
  // peer_closes's 5 s limit.
  listen(300ms);
  int silent = connect_raw(paths.socket);
  ASSERT_GE(silent, 0);
  int flood = connect_raw(paths.socket);
  ASSERT_GE(flood, 0);
  std::thread writer([flood] {
    std::string chunk(64 * 1024, 'x');
    // The writer stops once it has sent one chunk more than kMaxHandOverBytes, or when send fails
    // after the server has closed. MSG_NOSIGNAL turns the SIGPIPE into an error return. send can
    // block until the server reads or closes.
    for (std::size_t sent = 0; sent <= kMaxHandOverBytes + chunk.size();) {
      ssize_t n = ::send(flood, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  // Because of &&, flood is only checked if silent closed.
  auto closed = off_main<bool>([&] { return peer_closes(silent, 5s) && peer_closes(flood, 5s); });
  writer.join();
  ::close(silent);
  ::close(flood);
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(*closed);

  int garbage = connect_raw(paths.socket);
  ASSERT_GE(garbage, 0);
  // A line that is not a valid message must close the connection and deliver nothing.
  ASSERT_EQ(::send(garbage, "{oops}\n", 7, MSG_NOSIGNAL), 7);
  auto garbage_closed = off_main<bool>([&] { return peer_closes(garbage, 5s); });
  ::close(garbage);
  EXPECT_TRUE(garbage_closed.value_or(false));
  EXPECT_TRUE(received.empty());

  // And it still serves a real second start.
  auto handed = second_start({{"mirl"}, "/"});
  ASSERT_TRUE(handed.has_value());
  EXPECT_TRUE(handed->answered) << handed->note;
  EXPECT_TRUE(wait_until([&] { return received.size() == 1; }));
}

TEST_F(GuardTest, AHolderThatNeverAnswersStillEndsTheSecondStart) {
  // Nobody listens at all.
  auto nobody = second_start({{"mirl"}, "/"}, {.wait = 200ms, .answer = 200ms});
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->answered);

  // Someone listens but never answers.
  int mute = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, paths.socket.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  auto unanswered = second_start({{"mirl"}, "/"}, {.wait = 200ms, .answer = 200ms});
  ::close(mute);
  ASSERT_TRUE(unanswered.has_value());
  EXPECT_FALSE(unanswered->answered);
  EXPECT_EQ(unanswered->note, "the running copy did not answer");
}

// The holder ends 150 ms into a 5 s wait without ever listening. The waiting start must then take
// the lock and run itself.
TEST_F(GuardTest, TakesOverWhenTheHolderEndsWhileWaiting) {
  auto claim = std::async(std::launch::async, [&] {
    return claim_instance(paths, {{"mirl"}, "/"}, {.wait = 5s, .answer = 1s});
  });
  std::this_thread::sleep_for(150ms);
  lock.reset();  // the holder ends before it ever listened
  ASSERT_EQ(claim.wait_for(10s), std::future_status::ready);
  auto result = claim.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(std::holds_alternative<Claimed>(*result));
}

TEST_F(GuardTest, AStartWhileTheHolderEndsWaitsForTheLockAndRunsItself) {
  using Claim = std::expected<std::variant<Claimed, HandedOverTo>, std::string>;
  auto claim = [&] {
    return std::async(std::launch::async, [&] {
      return claim_instance(paths, {{"mirl"}, "/"}, {.answer = 5s});
    });
  };
  auto runs_itself = [](std::future<Claim>& started) {
    if (started.wait_for(15s) != std::future_status::ready) return false;
    auto result = started.get();
    return result.has_value() && std::holds_alternative<Claimed>(*result);
  };

  // The holder stopped listening when its loop ended; it lets go of the lock a little later.
  listen();
  // With the server closed but the lock still held, the claim must keep waiting rather than claim
  // or give up.
  server->close();
  auto after_close = claim();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(after_close.wait_for(0s), std::future_status::timeout) << "it did not wait";
  lock.reset();
  EXPECT_TRUE(runs_itself(after_close));

  // The start's message reached the holder, which ended before answering it. This thread
  // runs no event loop meanwhile: the message is never read.
  auto taken = InstanceLock::try_take(paths.lock);
  ASSERT_TRUE(taken && std::holds_alternative<InstanceLock>(*taken));
  lock.emplace(std::move(std::get<InstanceLock>(*taken)));
  listen();
  auto unanswered = claim();
  std::this_thread::sleep_for(300ms);
  server->close();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(unanswered.wait_for(0s), std::future_status::timeout) << "it did not wait";
  lock.reset();
  EXPECT_TRUE(runs_itself(unanswered));
  // One turn of the loop after the close shows the unread message was never delivered.
  QCoreApplication::processEvents();
  EXPECT_TRUE(received.empty());
}

TEST_F(GuardTest, AShellWhoseLoopEndedHandsNothingOnAndKeepsTheLockUntilItGoes) {
  std::vector<std::string> shown;
  auto shell = std::make_unique<QtShell>("com.lumerhoft.mirl.test");
  // guard_instance takes over the fixture's lock and serves the socket for the shell.
  auto guarded = shell->guard_instance(
      std::move(*lock), paths.socket,
      [&](std::vector<std::string> args, std::string) { shown.push_back(args.at(0)); });
  ASSERT_TRUE(guarded.has_value()) << guarded.error();
  // The start callback exits at once, so run returns 0 after one turn.
  EXPECT_EQ(shell->run([&] { shell->exit(0); }), 0);

  // After the loop has ended, the shell must still hold the lock. A waiting claim goes ahead only
  // once shell.reset() destroys the shell.
  auto claim = std::async(std::launch::async, [&] {
    return claim_instance(paths, {{"mirl"}, "/"}, {.wait = 15s, .answer = 5s});
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(claim.wait_for(0s), std::future_status::timeout) << "the lock went with the loop";
  shell.reset();
  ASSERT_EQ(claim.wait_for(15s), std::future_status::ready);
  auto result = claim.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(std::holds_alternative<Claimed>(*result));
  EXPECT_TRUE(shown.empty());
}

// The handler calls exit(3), so a return code of 3 shows the hand-over was handled inside run. The
// guard timer ends a hung loop with 99 instead.
TEST_F(GuardTest, ShellHoldsSecondStartsUntilTheLoopHasStarted) {
  QtShell shell("com.lumerhoft.mirl.test");
  std::vector<std::string> order;
  auto guarded = shell.guard_instance(std::move(*lock), paths.socket,
                                      [&](std::vector<std::string> args, std::string) {
                                        order.push_back("second " + args.at(1));
                                        shell.exit(3);
                                      });
  ASSERT_TRUE(guarded.has_value()) << guarded.error();

  // The second start connects before the loop runs; its answer has to wait for the loop.
  auto claim = std::async(std::launch::async, [&] {
    return claim_instance(paths, {{"mirl", "early"}, "/"}, {.wait = 5s, .answer = 10s});
  });
  // The claim gets 200 ms to connect before the loop exists.
  std::this_thread::sleep_for(200ms);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(15000);
  const int code = shell.run([&] {
    // Give the connection time to be readable in the loop's first turn.
    std::this_thread::sleep_for(100ms);
    QCoreApplication::processEvents();
    order.push_back("start");
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"start", "second early"}));
  ASSERT_EQ(claim.wait_for(10s), std::future_status::ready);
  auto result = claim.get();
  ASSERT_TRUE(result && std::holds_alternative<HandedOverTo>(*result));
  EXPECT_TRUE(std::get<HandedOverTo>(*result).answered);
}

TEST(ProcessIdentity, RoundTripsAndRejectsMalformedTexts) {
  auto self = this_process();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, ::getpid());
  // The identity is a pid plus a start time. A round trip through its text form must keep both.
  auto decoded = decode_process(encode_process(*self));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->pid, self->pid);
  EXPECT_EQ(decoded->started, self->started);
  EXPECT_TRUE(process_runs(*self));
  // The rejected texts show the format: a positive pid, a colon, and digits only, with no spaces
  // or extra characters.
  for (const char* bad : {"", "12", "a:1", "12:", ":5", "-1:5", "0:5", "12:5x", "12 :5"}) {
    EXPECT_FALSE(decode_process(bad).has_value()) << bad;
  }

  // A malformed value is dropped at once, not waited on.
  EnvVar replaces(kReplacesVariable, "nonsense");
  auto waited = std::async(std::launch::async, [] { wait_for_replaced_copy(); });
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(std::getenv(kReplacesVariable), nullptr);
}

// A process reaped between the open of its /proc entry and the read fails that read: the
// restarted copy waiting for the old one must take it as ended, not fall over.
TEST(ProcessIdentity, AProcessThatEndsWhileItIsLookedAtHasEnded) {
  // 300 rounds give the reaper many chances to reap the child while its entry is being read.
  for (int i = 0; i < 300; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::usleep(500);  // long enough for the test to be reading its entry
      ::_exit(0);
    }
    // The reaper reaps concurrently while the loop reads the identity until that fails. seen keeps
    // the last identity read.
    std::jthread reaper([child] { ::waitpid(child, nullptr, 0); });
    std::optional<ProcessIdentity> seen;
    while (auto identity = process_identity(child)) seen = identity;
    // Joining first ensures the child has been reaped before process_runs is asked about it.
    reaper.join();
    if (seen) {
      EXPECT_FALSE(process_runs(*seen));
    }
  }
}

// An update's restart: the old copy's exit (stopping its children, writing the web profiles)
// can outlast any bound, so the new copy waits for that process, then claims the instance.
TEST_F(GuardTest, ARestartedCopyWaitsForTheOldProcessHoweverLongItsExitTakes) {
  // The forked child blocks reading this pipe. It exits when the parent writes or closes the write
  // end.
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t old = ::fork();
  ASSERT_GE(old, 0);
  // The child inherits the lock along with the parent's open files.
  if (old == 0) {
    // The old copy, ending slowly: it keeps the inherited lock until told to go.
    ::close(release[1]);
    char go = 0;
    (void)::read(release[0], &go, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  // The destructor closes the write end, which ends the child's read, and then reaps the child.
  // This runs even when an assertion returns early.
  struct Reaper {
    int fd;
    pid_t pid;
    ~Reaper() {
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{release[1], old};
  // Dropping the parent's copy leaves the inherited lock held by the child alone.
  lock.reset();  // the lock lives on in the old process alone

  auto replaced = process_identity(old);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(process_runs(*replaced));
  // The same pid with a different start time must not count as running, so a reused pid is not
  // mistaken for the old copy.
  EXPECT_FALSE(process_runs({replaced->pid, replaced->started + 1}))
      << "another process that got the same id";

  // Waiting only for the lock, within its bound, a start gives up while the old copy ends.
  const HandOverTimes bounded{.wait = 300ms, .answer = 100ms};
  // With the lock held and nobody listening, a bounded claim ends as HandedOverTo with answered
  // false.
  auto gave_up = claim_instance(paths, {{"mirl"}, "/"}, bounded);
  ASSERT_TRUE(gave_up && std::holds_alternative<HandedOverTo>(*gave_up));
  EXPECT_FALSE(std::get<HandedOverTo>(*gave_up).answered);

  EnvVar replaces(kReplacesVariable, encode_process(*replaced));
  // The restarted copy first waits for the process named in the variable, and only then claims
  // with the same short bounds.
  auto restarted = std::async(std::launch::async, [&] {
    wait_for_replaced_copy();
    return claim_instance(paths, {{"mirl"}, "/"}, bounded);
  });
  // At 1.5 s it must still be waiting, although the bounds are only 300 ms and 100 ms.
  EXPECT_EQ(restarted.wait_for(1500ms), std::future_status::timeout)
      << "it stopped waiting while the old copy still ran";
  // The variable is already removed while the wait goes on.
  EXPECT_EQ(std::getenv(kReplacesVariable), nullptr) << "its children would inherit it";

  // The old copy ends; unreaped, it stays a zombie, which has let go of everything.
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ASSERT_EQ(restarted.wait_for(10s), std::future_status::ready);
  auto result = restarted.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(std::holds_alternative<Claimed>(*result));
  EXPECT_FALSE(process_runs(*replaced));
}

}  // namespace
}  // namespace mirl::qt
