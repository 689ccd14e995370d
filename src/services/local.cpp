/*
 * Starts Mirl's server on this computer and makes it the current one, or switches to another
 * place. A start finds Bun and picks the server folder: the MIRL_SERVER_DIR variable, a copy
 * installed into the runtime folder from the bundled resources, or the development folder. It then
 * runs the migrations, spawns the server, stores the child process and its key in Local, and polls
 * /health. use_this_computer lets only one start run at a time, picks the port, saves the config
 * and the current address, and reopens the main window. The port probes and the copy that refuses
 * outside links support these steps.
 */
#include "services/local.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <random>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "app/text.hpp"
#include "context/app_config.hpp"
#include "desktop/actions.hpp"
#include "desktop/config.hpp"
#include "desktop/main_window.hpp"
#include "link/server.hpp"
#include "link/server_choice.hpp"
#include "net/http.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "runtime/runtime.hpp"
#include "services/agent.hpp"
#include "services/child_lines.hpp"
#include "services/local_state.hpp"
#include "shell/shell.hpp"

#ifndef MIRL_DEV_SERVER_DIR
// When this is empty there is no development folder, and server_folder reports NO_SERVER_TEXT.
#define MIRL_DEV_SERVER_DIR ""
#endif

namespace mirl {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view NO_BUN_TEXT =
    "Mirl on this computer needs Bun. Install it from {}, then try again.";
constexpr std::string_view NO_DATA_FOLDER_TEXT = "No data folder for Mirl";
constexpr std::string_view SETUP_FAILED_TEXT = "Couldn't set Mirl up on this computer: {}";
constexpr std::string_view DOWNLOAD_FAILED_TEXT =
    "Mirl couldn't download what it needs. Check the internet connection and try again.";
constexpr std::string_view NO_SERVER_TEXT =
    "Mirl's server isn't in this app. Reinstall Mirl and try again.";
constexpr std::string_view MIGRATIONS_FAILED_TEXT =
    "Mirl couldn't prepare its database on this computer.";
constexpr std::string_view START_FAILED_TEXT = "Couldn't start Mirl: {}";
constexpr std::string_view STOPPED_TEXT = "Mirl stopped while starting on this computer.";
constexpr std::string_view TOO_SLOW_TEXT = "Mirl didn't start on this computer in time.";
// The pause between checks while another start holds the turn.
constexpr auto START_TURN_POLL = std::chrono::milliseconds(50);

// Starts take turns: two at once would copy into the same runtime folder and start two
// servers that race for one port. The second then finds the first's server running.
std::atomic_flag start_in_progress = ATOMIC_FLAG_INIT;

std::string local_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Fills the eight bytes from getrandom, carrying on after short reads and retrying when a signal
// interrupts the call.
std::uint64_t random_u64() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    ssize_t got = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Only kernels without getrandom get here; the device reads the same source.
      std::random_device device;
      // Two draws are joined as the high and low halves of the value.
      return (static_cast<std::uint64_t>(device()) << 32) | device();
    }
    filled += static_cast<std::size_t>(got);
  }
  return value;
}

// Creates or truncates the file. errno is saved right after fwrite because fclose may change it. A
// close failure counts only when the write itself succeeded, so the first error is the one
// reported.
std::expected<void, std::string> write_text_file(const fs::path& file, std::string_view text) {
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return std::unexpected(platform::os_error_text(errno));
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  int error = errno;
  if (std::fclose(out) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) return std::unexpected(platform::os_error_text(error));
  return {};
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Compares whole path components, so the root /a/b contains /a/b and /a/b/c but not /a/bc.
bool is_within(const fs::path& path, const fs::path& root) {
  auto [end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return end == root.end();
}

// Copies the folder entry by entry. Folders recurse, symlinks must resolve to a regular file
// inside `root`, and any other kind of entry fails. The first error stops the copy, and whatever
// was copied so far stays. `root` is the canonical source root that links are checked against.
std::expected<void, std::string> copy_within(const fs::path& from, const fs::path& to,
                                             const fs::path& root) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec.message());
  // An error from increment is caught at the top of the next pass.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    // symlink_status reports the link itself instead of what it points to, so every link gets the
    // check below.
    auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (status.type() == fs::file_type::directory) {
      if (auto copied = copy_within(source, target, root); !copied) return copied;
      continue;
    }
    if (status.type() == fs::file_type::symlink) {
      // A link may only stand for a file of the server itself: one leading out of it could
      // copy anything the user can read into the server's folder.
      fs::path resolved = fs::canonical(source, ec);
      if (ec) return std::unexpected(source.string() + ": " + ec.message());
      if (!is_within(resolved, root) || !is_file(resolved)) {
        return std::unexpected(source.string() + " links to something outside the server");
      }
    } else if (status.type() != fs::file_type::regular) {
      return std::unexpected(source.string() + " isn't a file or a folder");
    }
    // For an allowed link, copy_file writes the linked file's content as a regular file.
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return {};
}

// The end of a step's standard error, for the line its failure writes: the stream is read
// line by line as it comes, and only its last lines within a bound are kept, however much
// the step writes.
class ErrorTail {
 public:
  void feed(std::string_view bytes) {
    for (ChildLine& line : splitter_.feed(bytes)) keep(std::move(line.text));
    // An empty read leaves the flag as it was.
    ended_with_line_feed_ = !bytes.empty() ? bytes.back() == '\n' : ended_with_line_feed_;
  }

  // The kept lines as the stream had them (invalid UTF-8 replaced), after a line that tells
  // how many earlier ones were left out.
  std::string text() {
    // An unfinished last line is kept as a line of its own, and no line feed is added after it.
    if (auto last = splitter_.finish()) {
      keep(std::move(last->text));
      ended_with_line_feed_ = false;
    }
    std::string text;
    // For example, with three lines dropped the text starts "(3 earlier lines left out)" and a
    // line feed.
    if (left_out_ > 0) text = "(" + std::to_string(left_out_) + " earlier lines left out)\n";
    for (std::size_t at = 0; at < lines_.size(); ++at) {
      if (at > 0) text += '\n';
      text += lines_[at];
    }
    if (ended_with_line_feed_ && !lines_.empty()) text += '\n';
    return text;
  }

 private:
  void keep(std::string line) {
    // Each line counts one extra byte for its line feed. The oldest lines go while the bound is
    // exceeded, but the newest line always stays, even when it alone is over the bound.
    held_ += line.size() + 1;
    lines_.push_back(std::move(line));
    while (held_ > STEP_ERROR_TAIL_BYTES && lines_.size() > 1) {
      held_ -= lines_.front().size() + 1;
      lines_.pop_front();
      ++left_out_;
    }
  }

  LineSplitter splitter_;
  std::deque<std::string> lines_;
  std::size_t held_ = 0;
  std::size_t left_out_ = 0;
  bool ended_with_line_feed_ = false;
};

struct StepEnd {
  int exit_code = -1;
  std::string error_output;  // the tail of its standard error
};

// Ends with the program: an install or migration that hangs doesn't hold its exit.
boost::asio::awaitable<std::expected<StepEnd, std::string>> co_run_child(
    platform::SpawnCommand command) {
  // The child runs on a blocking thread, and its standard error goes through the tail as the bytes
  // come. A child that couldn't be run at all gives the error text instead of an exit code.
  auto run = runtime::run_blocking([command = std::move(
                                        command)]() -> std::expected<StepEnd, std::string> {
    ErrorTail tail;
    auto ended = platform::run_child(
        command, {}, [&tail](std::string_view bytes) { tail.feed(bytes); }, runtime::exit_token());
    if (!ended) return std::unexpected(ended.error());
    return StepEnd{.exit_code = *ended, .error_output = tail.text()};
  });
  co_return co_await std::move(run);
}

// The installed copy in the runtime folder, renewed when the program's version changed.
boost::asio::awaitable<std::expected<fs::path, std::string>> installed_server(
    const fs::path& bun, const fs::path& resource, const std::optional<fs::path>& runtime) {
  if (!runtime) co_return std::unexpected(std::string(NO_DATA_FOLDER_TEXT));
  // The marker in the runtime folder holds the version text of the program that installed the
  // copy.
  const fs::path marker = *runtime / INSTALLED_MARKER;
  const std::string version(context::VERSION);
  // Only this program's version text fits; a marker that can't be read renews the copy.
  auto current =
      runtime::run_blocking([marker] { return platform::read_file_within(marker, 4096); });
  auto held = co_await std::move(current);
  // When the marker is missing, unreadable or holds another version, the whole runtime folder is
  // removed and refilled from resource/server. The marker is written only after a successful
  // install, so a failed install is tried again on the next start.
  if (!held || *held != version) {
    auto copy = runtime::run_blocking([&]() -> std::expected<void, std::string> {
      std::error_code ignored;
      fs::remove_all(*runtime, ignored);
      return copy_dir_all(resource / "server", *runtime);
    });
    auto copied = co_await std::move(copy);
    if (!copied) co_return std::unexpected(fill(SETUP_FAILED_TEXT, {copied.error()}));

    platform::SpawnCommand install{
        .program = bun,
        .args = {"install", "--production", "--frozen-lockfile", "--ignore-scripts"},
        .working_dir = *runtime,
        .out = platform::ChildOutput::pipe,
        .err = platform::ChildOutput::pipe,
    };
    auto installing = co_run_child(std::move(install));
    auto installed = co_await std::move(installing);
    if (!installed) co_return std::unexpected(installed.error());
    if (installed->exit_code != 0) {
      // The tail of the installer's standard error goes to the log, while the user sees only the
      // download text.
      platform::log_line("this computer", "install failed: " + installed->error_output);
      co_return std::unexpected(std::string(DOWNLOAD_FAILED_TEXT));
    }
    auto mark =
        runtime::run_blocking([marker, version] { return write_text_file(marker, version); });
    auto marked = co_await std::move(mark);
    if (!marked) co_return std::unexpected(marked.error());
  }
  // Within the copy, the server app lives at apps/server.
  co_return *runtime / "apps" / "server";
}

boost::asio::awaitable<std::expected<fs::path, std::string>> server_folder(
    const fs::path& bun, const ServerFolders& folders) {
  // The variable wins whenever it is set and valid UTF-8, and its folder is used as given.
  if (auto named = platform::environment_variable("MIRL_SERVER_DIR");
      named && platform::is_valid_utf8(*named)) {
    co_return fs::path(*named);
  }
  // The bundled server counts only when its entry file is there.
  if (folders.resource && is_file(*folders.resource / "server" / "apps/server/src/index.ts")) {
    auto installing = installed_server(bun, *folders.resource, folders.runtime);
    co_return co_await std::move(installing);
  }
  std::error_code ec;
  fs::path dev = fs::canonical(fs::absolute(MIRL_DEV_SERVER_DIR, ec), ec);
  // An empty macro means there is no development folder, even when the path resolved.
  if (ec || std::string_view(MIRL_DEV_SERVER_DIR).empty()) {
    co_return std::unexpected(std::string(NO_SERVER_TEXT));
  }
  co_return dev;
}

// Starts the server and waits until it answers /health.
boost::asio::awaitable<std::expected<void, std::string>> start_this_computer(
    App& app, std::uint16_t port, const ServerFolders& folders) {
  // An already running server is kept as it is: nothing is installed, migrated or spawned.
  if (this_computer_running(app)) co_return std::expected<void, std::string>{};
  auto bun = find_bun();
  if (!bun) co_return std::unexpected(fill(NO_BUN_TEXT, {BUN_SITE}));
  auto choosing = server_folder(*bun, folders);
  auto folder = co_await std::move(choosing);
  if (!folder) co_return std::unexpected(folder.error());

  auto data_dir = app.shell().data_dir();
  if (!data_dir) co_return std::unexpected(std::string(NO_DATA_FOLDER_TEXT));
  const fs::path data_folder = *data_dir / "this-computer";
  std::error_code ec;
  fs::create_directories(data_folder / "files", ec);
  if (ec) co_return std::unexpected(ec.message());

  // Each start gets a fresh key. It reaches the server through its environment and is stored in
  // Local only once the spawn succeeded.
  const std::string key = new_local_key();
  EnvPairs env = server_env(data_folder, key, port, user_name(), child_path_env());

  // The migrations run to their end with the same environment before the server is started.
  platform::SpawnCommand migrate = server_command(*bun, *folder, env, "src/db/migrate.ts");
  auto migrating = co_run_child(std::move(migrate));
  auto migrated = co_await std::move(migrating);
  if (!migrated) co_return std::unexpected(migrated.error());
  if (migrated->exit_code != 0) {
    platform::log_line("this computer", "migrations failed: " + migrated->error_output);
    co_return std::unexpected(std::string(MIGRATIONS_FAILED_TEXT));
  }

  platform::SpawnCommand serve = server_command(*bun, *folder, std::move(env), "src/index.ts");
  auto spawning =
      runtime::run_blocking([serve = std::move(serve)] { return platform::spawn_child(serve); });
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(fill(START_FAILED_TEXT, {spawned.error()}));
  // The server's standard error is logged line by line. Its standard output is discarded by
  // server_command.
  app.runtime().spawn(log_child_lines(std::move(spawned->err)));
  Local& local = app.state<Local>();
  // The child is stored before the health checks, so stop_this_computer can kill a server that
  // never answers.
  local.child.set(std::move(spawned->process));
  local.key.set(key);

  const std::string health = local_address(port) + "/health";
  // There are at most HEALTH_ATTEMPTS tries, HEALTH_PAUSE apart, and each is bounded by
  // HEALTH_ATTEMPT_LIMIT. Running out of tries kills the server.
  for (int attempt = 0;; ++attempt) {
    if (attempt == HEALTH_ATTEMPTS) {
      stop_this_computer(app);
      co_return std::unexpected(std::string(TOO_SLOW_TEXT));
    }
    // An attempt that gets no answer counts as a failed one, so the attempts stay bounded.
    net::HttpClient client{
        std::chrono::duration_cast<std::chrono::milliseconds>(HEALTH_ATTEMPT_LIMIT)};
    auto asking = net::co_send(std::move(client), {.method = "GET", .url = health});
    auto reply = co_await std::move(asking);
    // Any 2xx status counts as healthy.
    if (reply && reply->status >= 200 && reply->status <= 299) break;
    bool gone = local.child.with([](const std::optional<platform::ChildProcess>& child) {
      if (!child) return true;
      // An end state that can't be read counts as still running, so only a known exit stops the
      // waiting early.
      return platform::child_has_ended(*child).value_or(false);
    });
    if (gone) {
      stop_this_computer(app);
      co_return std::unexpected(std::string(STOPPED_TEXT));
    }
    auto pause = runtime::sleep_for(HEALTH_PAUSE);
    co_await std::move(pause);
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> use_this_computer(App& app,
                                                                           ServerFolders folders) {
  // Awaitables are named first: GCC 12 destroys temporaries of a co_await expression twice.
  while (start_in_progress.test_and_set()) {
    // test_and_set both checks and claims the flag. This coroutine waits in 50 ms steps until it
    // finds the flag clear.
    auto wait = runtime::sleep_for(START_TURN_POLL);
    co_await std::move(wait);
  }
  // The destructor clears the flag on every way out of the coroutine, including each early
  // co_return.
  struct Turn {
    ~Turn() { start_in_progress.clear(); }
  } turn;
  const std::optional<std::uint16_t> saved_port = load_config(app).local_port;
  bool running = this_computer_running(app);
  std::uint16_t port;
  // A running server with a saved port keeps that port. Otherwise a port is chosen and, when
  // nothing runs, a server is started on it.
  if (running && saved_port) {
    port = *saved_port;
  } else {
    port = choose_local_port(saved_port, can_bind_loopback, system_loopback_port);
    if (!this_computer_running(app)) {
      auto starting = start_this_computer(app, port, folders);
      auto started = co_await std::move(starting);
      if (!started) co_return started;
    }
  }

  // Read again: a start can take minutes, and what changed meanwhile must stay.
  Config config = load_config(app);
  // The remote server chosen before moves to the front of the list unless it is already listed, so
  // it can be chosen again later.
  if (config.server && *config.server != THIS_COMPUTER &&
      std::ranges::find(config.servers, *config.server) == config.servers.end()) {
    config.servers.insert(config.servers.begin(), *config.server);
  }
  config.server = std::string(THIS_COMPUTER);
  config.local_port = port;
  if (auto saved = save_config(app, config); !saved) co_return saved;
  // The current address changes only after the config is saved; a failed save leaves it as it was.
  app.state<Server>().current.set(local_address(port));
  co_return reopen_main_window(app);
}

}  // namespace

ServerFolders recorded_server_folders() { return {resource_dir(), runtime_dir()}; }

boost::asio::awaitable<std::expected<void, std::string>> use_server(App& app, std::string place) {
  auto using_place = use_server(app, std::move(place), recorded_server_folders());
  co_return co_await std::move(using_place);
}

boost::asio::awaitable<std::expected<void, std::string>> use_server(App& app, std::string place,
                                                                    ServerFolders folders) {
  // Only THIS_COMPUTER starts a local server. Every other place goes to choose_server, and its
  // success value is discarded.
  if (place == THIS_COMPUTER) {
    auto starting = use_this_computer(app, std::move(folders));
    co_return co_await std::move(starting);
  }
  auto choosing = choose_server(app, std::move(place));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(chosen.error());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> start_local_at_launch(App& app) {
  auto starting = use_server(app, std::string(THIS_COMPUTER));
  auto started = co_await std::move(starting);
  if (started) co_return;
  platform::log_line("this computer", started.error());
  // A failed start at launch is logged, and the connect window opens on the main thread.
  app.shell().post_to_main([&app] { open_connect_window(app); });
}

boost::asio::awaitable<void> switch_server(App& app, std::string place) {
  auto switching = use_server(app, std::move(place));
  auto switched = co_await std::move(switching);
  if (switched) co_return;
  platform::log_line("switch", switched.error());
  // The failure text reaches the page as a mirl-desktop-error event.
  dispatch_page_event(app, "mirl-desktop-error", switched.error());
}

void stop_this_computer(App& app) {
  // take empties the slot, so this_computer_running is false afterwards. kill is called only when
  // a child was held.
  auto child = app.state<Local>().child.take();
  if (child) child->kill();
}

bool this_computer_running(const App& app) {
  return app.state<Local>().child.with(
      [](const std::optional<platform::ChildProcess>& child) { return child.has_value(); });
}

std::string new_local_key() {
  char text[33];
  // Two 64-bit values as 16 zero-padded hex digits each give 32 characters; the 33rd byte holds
  // the terminator.
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random_u64()),
                static_cast<unsigned long long>(random_u64()));
  return text;
}

std::uint16_t choose_local_port(std::optional<std::uint16_t> saved,
                                const std::function<bool(std::uint16_t)>& can_bind,
                                const std::function<std::optional<std::uint16_t>()>& system_port) {
  // The order is: the saved port when it can be bound, then LOCAL_PORT_COUNT ports from
  // LOCAL_PORT_FIRST, then a port the system picks, and last LOCAL_PORT_FIRST itself, even when it
  // can't be bound. For example, with the saved port busy and the first two ports of the range
  // busy, the third one is returned.
  if (saved && can_bind(*saved)) return *saved;
  for (int offset = 0; offset < LOCAL_PORT_COUNT; ++offset) {
    auto port = static_cast<std::uint16_t>(LOCAL_PORT_FIRST + offset);
    if (can_bind(port)) return port;
  }
  return system_port().value_or(LOCAL_PORT_FIRST);
}

namespace {

// A listening socket on 127.0.0.1 at the port (0: the system's choice), or -1.
int bind_loopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps a child spawned meanwhile from inheriting the probe socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // As a server binds: a port whose last connection lingers in TIME_WAIT is still free.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port counts as free only when both bind and listen succeed on it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool can_bind_loopback(std::uint16_t port) {
  // The probe closes at once, so another process can take the port before the server binds it.
  int fd = bind_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::uint16_t> system_loopback_port() {
  int fd = bind_loopback(0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  socklen_t size = sizeof address;
  std::optional<std::uint16_t> port;
  // After a bind to port 0, getsockname tells which port the system gave. If that fails, the
  // result is none.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

EnvPairs server_env(const fs::path& data_folder, const std::string& key, std::uint16_t port,
                    std::string name, std::string path) {
  // The database file and the files folder live under the data folder. The URL, HOST and PORT keep
  // the server on the loopback address.
  return {
      {"MIRL_LOCAL_DB", (data_folder / "database").string()},
      {"MIRL_DATA_DIR", (data_folder / "files").string()},
      {"MIRL_LOCAL_KEY", key},
      {"MIRL_LOCAL_NAME", std::move(name)},
      {"MIRL_URL", local_address(port)},
      {"HOST", "127.0.0.1"},
      {"PORT", std::to_string(port)},
      {"PATH", std::move(path)},
  };
}

platform::SpawnCommand server_command(const fs::path& bun, const fs::path& server_folder,
                                      EnvPairs env, std::string script) {
  // The script path is relative to the server folder, which is the working folder. Standard output
  // is discarded and standard error is piped for log_child_lines.
  return {
      .program = bun,
      .args = {std::move(script)},
      .working_dir = server_folder,
      .env = std::move(env),
      .out = platform::ChildOutput::null,
      .err = platform::ChildOutput::pipe,
  };
}

boost::asio::awaitable<void> log_child_lines(platform::UniqueFd stream) {
  bool told = false;
  auto reading = read_child_lines(std::move(stream), [&told](ChildLine line) {
    // The note about non-UTF-8 output is written once per stream, and every line is still logged
    // after its repair.
    if (line.repaired && !std::exchange(told, true)) {
      platform::log_line("this computer",
                         "the server wrote a line that isn't UTF-8; shown with U+FFFD");
    }
    platform::log_line("this computer", line.text);
  });
  co_await std::move(reading);
}

std::expected<void, std::string> copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The root is the canonical source folder, so the resolved targets of links compare against a
  // resolved path.
  fs::path root = fs::canonical(from, ec);
  if (ec) return std::unexpected(ec.message());
  return copy_within(from, to, root);
}

}  // namespace mirl
