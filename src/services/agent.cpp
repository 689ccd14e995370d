#include "services/agent.hpp"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <system_error>
#include <utility>
#include <variant>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "app/text.hpp"
#include "desktop/tray.hpp"
#include "link/server.hpp"
#include "platform/system.hpp"
#include "runtime/runtime.hpp"
#include "services/child_lines.hpp"
#include "services/screen_state.hpp"
#include "shell/shell.hpp"

namespace mirl {

// Screen lending's side of the agent's lines (screen.cpp).
void apply_screen_state(App& app, std::string_view json_text);
void apply_agent_screen_state(App& app, std::string_view json_text, const ChildRuns& runs,
                              std::uint64_t run);
std::expected<void, std::string> set_screen_lend(App& app, bool on);

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SCREEN_PREFIX = "@screen ";
constexpr std::string_view IDLE_SCREEN = R"({"state":"idle"})";
constexpr std::string_view LEND_LABEL = "lend";
constexpr std::string_view LOG_EVENT = "agent-log";

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> unicode_variable(const platform::EnvReader& env, std::string_view name) {
  auto value = env(name);
  if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The folders of a search path, by the platform's rules.
std::vector<std::string> split_search_path(const platform::PlatformFacts& facts,
                                           std::string_view text) {
  std::vector<std::string> folders;
  std::string folder;
  bool quoted = false;
  for (char c : text) {
    if (facts.path_entries_quoted && c == '"') {
      quoted = !quoted;
    } else if (c == facts.path_separator && !quoted) {
      folders.push_back(std::exchange(folder, {}));
    } else {
      folder += c;
    }
  }
  folders.push_back(std::move(folder));
  return folders;
}

// None when a folder can't be written into a search path.
std::optional<std::string> join_search_path(const platform::PlatformFacts& facts,
                                            const std::vector<std::string>& folders) {
  std::string out;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& folder = folders[i];
    if (i > 0) out += facts.path_separator;
    const bool has_separator = folder.find(facts.path_separator) != std::string::npos;
    if (facts.path_entries_quoted) {
      if (folder.find('"') != std::string::npos) return std::nullopt;
      out += has_separator ? "\"" + folder + "\"" : folder;
    } else {
      if (has_separator) return std::nullopt;
      out += folder;
    }
  }
  return out;
}

std::optional<fs::path> agent_entry() {
  if (auto entry = unicode_variable(platform::environment_variable, "MIRL_AGENT_ENTRY")) {
    return fs::path(*entry);
  }
  if (auto runtime = runtime_dir()) {
    std::error_code ec;
    fs::path entry = *runtime / "apps/agent/src/index.ts";
    if (fs::is_directory(*runtime / "node_modules", ec) && is_file(entry)) return entry;
  }
  std::error_code ec;
  fs::path entry =
      fs::canonical(fs::path(MIRL_PROGRAM_SOURCE_DIR) / "../../agent/src/index.ts", ec);
  if (ec) return std::nullopt;
  return entry;
}

bool something_lent(const AgentFile& file) { return !file.folders.empty() || file.screen.on; }

}  // namespace

std::optional<fs::path> find_bun_for(const platform::PlatformFacts& facts,
                                     const platform::EnvReader& env,
                                     const std::optional<fs::path>& resource,
                                     const fs::path& profile) {
  std::vector<fs::path> candidates;
  if (auto value = unicode_variable(env, "BUN_PATH")) candidates.emplace_back(*value);
  if (resource) candidates.push_back(*resource / "bun" / facts.bun_executable);
  candidates.push_back(profile / ".bun" / "bin" / facts.bun_executable);
  if (auto path = env("PATH")) {
    for (const auto& folder : split_search_path(facts, *path)) {
      candidates.push_back(fs::path(folder) / facts.bun_executable);
    }
  }
  for (auto& candidate : candidates) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string child_path_env_for(const platform::PlatformFacts& facts, const platform::EnvReader& env,
                               const fs::path& profile) {
  const std::string path = env("PATH").value_or(std::string(DEFAULT_CHILD_PATH));
  std::vector<std::string> folders = {(profile / ".bun" / "bin").string()};
  for (auto& folder : split_search_path(facts, path)) folders.push_back(std::move(folder));
  return join_search_path(facts, folders).value_or(path);
}

std::string user_name_for(const platform::EnvReader& env) {
  if (auto user = unicode_variable(env, "USER")) return *user;
  if (auto user = unicode_variable(env, "USERNAME")) return *user;
  return "You";
}

std::optional<fs::path> find_bun() {
  return find_bun_for(platform::this_platform(), platform::environment_variable, resource_dir(),
                      platform::user_profile_dir());
}

std::vector<fs::path> bun_bin_dir() { return {platform::user_profile_dir() / ".bun" / "bin"}; }

std::string child_path_env() {
  return child_path_env_for(platform::this_platform(), platform::environment_variable,
                            platform::user_profile_dir());
}

std::string user_name() { return user_name_for(platform::environment_variable); }

std::string exit_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "signal: " + std::to_string(WTERMSIG(wait_status));
  const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : wait_status;
  if (static_cast<unsigned>(code) & 0x80000000U) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

std::string lend_status_text_for(const AgentFile& file, bool running, bool connected) {
  if (!file.token) return "Not lent";
  const bool lent = something_lent(file);
  if (!running) return lent ? "Lending is off" : "Paired, nothing lent";
  if (!connected) return "Connecting\u2026";
  if (!lent) return "Connected, nothing lent";
  std::vector<std::string> parts;
  if (const auto count = file.folders.size(); count > 0) {
    parts.push_back(std::to_string(count) + (count == 1 ? " folder" : " folders"));
  }
  if (file.screen.on) parts.emplace_back("the screen");
  std::string list = parts.front();
  if (parts.size() > 1) list += " and " + parts[1];
  return "Lending " + list;
}

std::string lend_status_text(App& app) { return lend_status_text(app, load_agent_file()); }

std::string lend_status_text(App& app, const AgentFile& file) {
  Agent& agent = app.state<Agent>();
  const bool running = agent.child.with([](const auto& child) { return child.has_value(); });
  const bool connected = agent.connected.get();
  return lend_status_text_for(file, running, connected);
}

nlohmann::json agent_status_json(App& app) {
  const AgentFile file = load_agent_file();
  Agent& agent = app.state<Agent>();
  nlohmann::json folders = nlohmann::json::array();
  for (const auto& folder : file.folders) {
    folders.push_back({{"path", folder.path}, {"canChange", folder.can_change}});
  }
  nlohmann::json log = agent.log.with([](const std::deque<std::string>& lines) {
    nlohmann::json out = nlohmann::json::array();
    const std::size_t skip =
        lines.size() > AGENT_STATUS_LOG_LINES ? lines.size() - AGENT_STATUS_LOG_LINES : 0;
    for (std::size_t i = skip; i < lines.size(); ++i) out.push_back(lines[i]);
    return out;
  });
  nlohmann::json signed_in = nullptr;
  if (app.try_state<Server>()) {
    if (auto server = current_server(app)) signed_in = *server;
  }
  nlohmann::json shown = nullptr;
  if (auto screen = app.try_state<Screen>()) shown = screen->state.get();
  auto text_or_null = [](const std::optional<std::string>& text) -> nlohmann::json {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  return {
      {"paired", file.token.has_value()},
      {"server", text_or_null(file.server)},
      {"folders", std::move(folders)},
      {"running", agent.child.with([](const auto& child) { return child.has_value(); })},
      {"connected", agent.connected.get()},
      {"summary", lend_status_text(app)},
      {"log", std::move(log)},
      {"computer", platform::computer_name()},
      {"device", std::string(platform::this_platform().device_word)},
      {"signedInServer", std::move(signed_in)},
      {"screen",
       {{"on", file.screen.on},
        {"bots", file.screen.bots},
        {"deviceId", text_or_null(file.device_id)},
        {"permissions", nlohmann::json::object()},
        {"shown", std::move(shown)}}},
  };
}

void stop_agent(App& app) {
  Agent& agent = app.state<Agent>();
  // Whatever its pipes still hold, or a descendant that kept them writes, goes nowhere.
  agent.runs.close();
  // Dropping the handle ends the process and what it started, without waiting for it; a
  // process already found ended is only released.
  (void)agent.child.take();
  agent.connected.set(false);
  apply_screen_state(app, IDLE_SCREEN);
  refresh_tray(app);
}

std::expected<void, std::string> start_agent(App& app) {
  stop_agent(app);
  if (!load_agent_file().token) return {};
  auto entry = agent_entry();
  if (!entry) return std::unexpected(std::string(NO_AGENT_ENTRY_TEXT));
  auto bun = find_bun();
  if (!bun) {
    return std::unexpected(
        fill(NO_BUN_TEMPLATE, {platform::this_platform().device_word, BUN_WEBSITE}));
  }
  const fs::path folder = entry->parent_path();
  if (folder.empty()) {
    return std::unexpected(
        fill(COULDNT_START_LENDING, {"the agent's script has no folder to run in"}));
  }

  auto child = platform::spawn_child({
      .program = *bun,
      .args = {entry->string(), "run"},
      .working_dir = folder,
      .env = {{"PATH", child_path_env()}, {"MIRL_AGENT_PARENT", std::to_string(::getpid())}},
      .out = platform::ChildOutput::pipe,
      .err = platform::ChildOutput::pipe,
  });
  if (!child) return std::unexpected(fill(COULDNT_START_LENDING, {child.error()}));

  platform::UniqueFd notice = child->process.take_end_notice();
  Agent& agent = app.state<Agent>();
  std::optional<platform::ChildProcess> replaced;
  std::uint64_t run = 0;
  // Under the child's lock, so the exit watcher closes the run of the process it found ended.
  agent.child.with([&](std::optional<platform::ChildProcess>& slot) {
    run = agent.runs.open();
    replaced = std::exchange(slot, std::move(child->process));
  });
  replaced.reset();  // a process started at the same time: ended, outside the lock
  app.runtime().spawn(
      watch_agent_run(app, run, std::move(child->out), std::move(child->err), std::move(notice)));
  refresh_tray(app);
  return {};
}

namespace {

// One line, taken only while its run (when it has one) is current: each change is made under
// its field's lock after that question, so none lands after the stop that closed the run.
// Screen states are skipped when `screen` is false: the idle state follows at once.
void take_agent_line(App& app, std::string_view line, std::optional<std::uint64_t> run,
                     bool screen = true) {
  Agent& agent = app.state<Agent>();
  if (line.starts_with(SCREEN_PREFIX)) {
    if (!screen) return;
    const auto state = line.substr(SCREEN_PREFIX.size());
    if (run) {
      apply_agent_screen_state(app, state, agent.runs, *run);
    } else {
      apply_screen_state(app, state);
    }
    return;
  }
  auto current = [&agent, run] { return !run || agent.runs.is_current(*run); };
  std::optional<bool> connected;
  if (line.starts_with("Connected to")) {
    connected = true;
  } else if (line.starts_with("Disconnected") || line.starts_with("The server doesn't know")) {
    connected = false;
  }
  if (connected) {
    agent.connected.with([&](bool& flag) {
      if (current()) flag = *connected;
    });
  }
  const bool logged = agent.log.with([&](std::deque<std::string>& lines) {
    if (!current()) return false;
    lines.emplace_back(line);
    while (lines.size() > AGENT_LOG_LINES) lines.pop_front();
    return true;
  });
  // The lend window and the tray learn of it in the next paced main-thread task.
  if (logged) agent.shown.ask(app);
}

}  // namespace

void on_agent_output(App& app, std::string_view line) { take_agent_line(app, line, std::nullopt); }

void show_agent_output(App& app) {
  Agent& agent = app.state<Agent>();
  Shell& shell = app.shell();
  if (shell.has_window(LEND_LABEL)) {
    // The page reloads its status, with the log's last lines, whichever line it is sent.
    const std::string newest = agent.log.with(
        [](const std::deque<std::string>& lines) { return lines.empty() ? "" : lines.back(); });
    (void)shell.emit_to(
        LEND_LABEL, LOG_EVENT,
        nlohmann::json(newest).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  refresh_tray(app);
}

namespace {

namespace asio = boost::asio;

constexpr std::size_t READ_BLOCK = 8 * 1024;
// What is taken from a pipe at the agent's end: no more than a pipe holds by default.
constexpr std::size_t LAST_WORDS_LIMIT = 64 * 1024;
// Where the keeper ended without telling: how often its end is looked for.
constexpr auto UNTOLD_END_CHECK = std::chrono::milliseconds(100);

// One output pipe of a run.
struct AgentPipe {
  asio::posix::stream_descriptor stream;
  LineSplitter splitter{CHILD_LINE_LIMIT};
  bool open = true;
  bool told_repaired = false;

  void hand(App& app, std::uint64_t run, ChildLine line, bool screen = true) {
    if (line.repaired && !std::exchange(told_repaired, true)) {
      platform::log_line("lending", "the agent wrote a line that isn't UTF-8; shown with U+FFFD");
    }
    take_agent_line(app, line.text, run, screen);
  }
};

// Lines as they come, until the pipe ends, the run is over or the end notice cancels it (the
// lines then wait in the splitter and the pipe for the last words).
asio::awaitable<void> read_agent_pipe(App& app, AgentPipe& pipe, std::uint64_t run) {
  Agent& agent = app.state<Agent>();
  char block[READ_BLOCK];
  for (;;) {
    auto reading =
        pipe.stream.async_read_some(asio::buffer(block), asio::as_tuple(asio::use_awaitable));
    auto [ec, got] = co_await std::move(reading);
    if (ec == asio::error::operation_aborted) co_return;
    if (!agent.runs.is_current(run)) {
      pipe.open = false;
      co_return;
    }
    for (auto& line : pipe.splitter.feed({block, got})) pipe.hand(app, run, std::move(line));
    if (ec) {
      if (auto last = pipe.splitter.finish()) pipe.hand(app, run, std::move(*last));
      pipe.open = false;
      co_return;
    }
  }
}

// The wait status from the keeper's notice; none when the keeper ended without telling.
asio::awaitable<std::optional<int>> wait_for_end_notice(asio::posix::stream_descriptor& notice) {
  auto waiting = notice.async_wait(asio::posix::descriptor_base::wait_read,
                                   asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(waiting);
  if (ec) co_return std::nullopt;
  co_return platform::read_end_notice(notice.native_handle());
}

// What the pipe holds at the agent's end, bounded, and a last line without its line feed.
void take_last_words(App& app, AgentPipe& pipe, std::uint64_t run) {
  if (!pipe.open) return;
  pipe.open = false;
  int waiting = 0;
  std::size_t left = 0;
  if (::ioctl(pipe.stream.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0) {
    left = std::min(static_cast<std::size_t>(waiting), LAST_WORDS_LIMIT);
  }
  char block[READ_BLOCK];
  while (left > 0) {
    const ssize_t got = ::read(pipe.stream.native_handle(), block, std::min(left, sizeof block));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    left -= static_cast<std::size_t>(got);
    for (auto& line : pipe.splitter.feed({block, static_cast<std::size_t>(got)})) {
      pipe.hand(app, run, std::move(line), false);
    }
  }
  if (auto last = pipe.splitter.finish()) pipe.hand(app, run, std::move(*last), false);
}

// The run's process, taken out once it has ended, when the run is still current. The run
// stays open for its end to be told: nothing reads its pipes any more.
enum class Found { stopped, running, ended };
Found take_if_ended(Agent& agent, std::uint64_t run, std::optional<int>& status) {
  std::optional<platform::ChildProcess> ended;
  const Found found = agent.child.with([&](std::optional<platform::ChildProcess>& child) {
    if (!child || !agent.runs.is_current(run)) return Found::stopped;
    if (!status) {
      status = child->try_wait();
      if (!status) return Found::running;
    }
    ended = std::exchange(child, std::nullopt);
    return Found::ended;
  });
  ended.reset();  // its keeper is told to stop and reaped elsewhere, outside the lock
  return found;
}

}  // namespace

boost::asio::awaitable<void> watch_agent_run(App& app, std::uint64_t run, platform::UniqueFd out,
                                             platform::UniqueFd err,
                                             platform::UniqueFd end_notice) {
  using namespace asio::experimental::awaitable_operators;
  Agent& agent = app.state<Agent>();
  auto executor = co_await asio::this_coro::executor;
  AgentPipe pipes[2] = {{asio::posix::stream_descriptor(executor, out.release())},
                        {asio::posix::stream_descriptor(executor, err.release())}};
  asio::posix::stream_descriptor notice(executor);
  if (end_notice) notice.assign(end_notice.release());

  std::optional<int> status;
  auto reading = read_agent_pipe(app, pipes[0], run) && read_agent_pipe(app, pipes[1], run);
  if (notice.is_open()) {
    auto racing = std::move(reading) || wait_for_end_notice(notice);
    auto first = co_await std::move(racing);
    if (first.index() == 1) {
      status = std::get<1>(first);
    } else {
      // Both pipes ended first (the agent closed them): its end is still to come.
      auto waiting = wait_for_end_notice(notice);
      status = co_await std::move(waiting);
    }
  } else {
    co_await std::move(reading);
  }
  if (!agent.runs.is_current(run)) co_return;  // stopped: nothing to report
  for (auto& pipe : pipes) take_last_words(app, pipe, run);

  Found found;
  while ((found = take_if_ended(agent, run, status)) == Found::running) {
    auto pause = runtime::sleep_for(UNTOLD_END_CHECK);
    co_await std::move(pause);
  }
  if (found == Found::stopped) co_return;
  end_agent_run(app, run, *status);
}

void end_agent_run(App& app, std::uint64_t run, int wait_status) {
  Agent& agent = app.state<Agent>();
  // Each change only while the run is current, under its field's lock: a stop or a new run
  // that came meanwhile (the tray, a page) keeps what it set.
  agent.connected.with([&](bool& flag) {
    if (agent.runs.is_current(run)) flag = false;
  });
  // Nobody uses the screen once the agent is gone, as after a stop.
  apply_agent_screen_state(app, IDLE_SCREEN, agent.runs, run);
  take_agent_line(app, "Lending stopped (" + exit_status_text(wait_status) + ").", run);
  agent.runs.close(run);
}

void stop_screen_lend_logged(App& app) {
  if (auto stopped = set_screen_lend(app, false); !stopped) {
    platform::log_line("stop", stopped.error());
  }
}

}  // namespace mirl
