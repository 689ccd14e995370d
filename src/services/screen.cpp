/*
 * Lends this computer's screen to Mirl bots and shows what the agent reports doing with it. A lend
 * request checks the bot id, asks the user in a dialog on the main thread, then pairs if needed,
 * allows the bot in the agent file and switches screen lending on. It answers the page with one
 * event, or none when the program ends. Reported state JSON is stored under the Screen state's
 * lock, and the main thread is asked to show it. show_screen_state turns it into pill text, a tray
 * refresh and an event to the lend window. The remaining functions are lend-page commands over the
 * agent file.
 */
#include "services/screen.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "app/app.hpp"
#include "app/text.hpp"
#include "desktop/actions.hpp"
#include "desktop/main_window.hpp"
#include "desktop/pills.hpp"
#include "desktop/tray.hpp"
#include "link/server.hpp"
#include "net/url_parts.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "runtime/runtime.hpp"
#include "services/agent.hpp"
#include "services/agent_file.hpp"
#include "services/agent_state.hpp"
#include "services/call.hpp"
#include "services/pairing.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace {

constexpr std::string_view SCREEN_EVENT = "mirl-desktop-screen";
constexpr std::string_view NOT_A_BOT = "That isn't a bot Mirl knows.";
constexpr std::string_view PAIR_FIRST = "Pair this {} with Mirl first.";
constexpr std::string_view NOT_A_PERMISSION = "{} isn't a permission this computer asks for";
constexpr std::string_view WATCHING_TEXT = "Someone in Mirl is watching your screen";
constexpr std::string_view ACTING_TEXT = "{} is using your {}";
constexpr std::string_view PAUSED_TEXT = "{} paused: you're using your {}";
constexpr std::string_view DIALOG_TITLE = "Let {} use this {}?";
constexpr std::string_view DIALOG_MESSAGE =
    "{} will see this {}'s screen and use its mouse and keyboard. Each action asks you first "
    "unless the task is in Bypass. Stop it any time from the menu bar.";
constexpr std::string_view A_BOT = "A bot";
// How often a wait for the dialog looks whether the run time still runs.
constexpr auto DIALOG_POLL = std::chrono::milliseconds(100);
constexpr std::string_view THIS_BOT = "This bot";

// The platform's device word fills the `{}` slots of the texts below after the bot name.
std::string_view device() { return platform::this_platform().device_word; }

// Paused is judged from the text itself: a text containing "paused" is shown as paused.
std::optional<PillText> pill_for(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const bool paused = text->find("paused") != std::string::npos;
  return PillText{.text = std::move(*text), .paused = paused};
}

// True only when the Agent state exists and its child slot holds a value, read under that state's
// lock.
bool agent_runs(const App& app) {
  auto agent = app.try_state<Agent>();
  return agent && agent->child.with([](const auto& child) { return child.has_value(); });
}

// Drops every entry equal to the bot, then appends it when it is to be allowed.
void allow_bot(AgentFile& file, std::string_view bot, bool allow) {
  // Erasing every equal entry first keeps the bot in the list at most once.
  std::erase(file.screen.bots, bot);
  if (allow) file.screen.bots.emplace_back(bot);
}

// One Unicode scalar value and its length in bytes; the text must be valid UTF-8.
std::pair<std::uint32_t, std::size_t> next_scalar(std::string_view text) {
  // The text must be non-empty. For a sequence of n bytes, the lead byte keeps its low 7-n bits
  // (mask 0xFF >> (n+1)), and each continuation byte adds 6 bits: C3 A9 gives (0x03 << 6) | 0x29 =
  // 0xE9.
  const auto first = static_cast<unsigned char>(text[0]);
  const std::size_t length = platform::utf8_sequence_length(text);
  // A length of 0 or 1 returns the byte itself and still advances one byte, so callers' loops
  // progress.
  if (length <= 1) return {first, 1};
  std::uint32_t code = first & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i)
    code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {code, length};
}

// The C0 range, DEL and the C1 range.
bool is_control(std::uint32_t code) { return code <= 0x1F || (code >= 0x7F && code <= 0x9F); }

// Unicode's White_Space characters that are not control characters.
bool is_blank(std::uint32_t code) {
  return code == 0x20 || code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) ||
         code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

// Waits on the blocking pool for the answer, looking now and then whether the run time
// still runs. A plain function: GCC 12 mishandles a lambda built inside a co_await.
boost::asio::awaitable<std::optional<bool>> wait_for_answer(boost::asio::io_context& io,
                                                            std::future<bool> future) {
  // Checks every DIALOG_POLL (100 ms) and gives up once the io_context has stopped. future_error
  // covers a promise destroyed unset, which means the dialog callback was dropped without
  // answering.
  return runtime::run_blocking([&io, future = std::move(future)]() mutable -> std::optional<bool> {
    while (future.wait_for(DIALOG_POLL) != std::future_status::ready) {
      if (io.stopped()) return std::nullopt;
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  });
}

// The user's answer to the dialog, or none when no answer will come: the dialog went
// unanswered, or the run time stops (the program ends) while it waits. The wait is on the
// blocking pool, so neither the main thread nor a worker is held.
boost::asio::awaitable<std::optional<bool>> ask(App& app, MessageDialog dialog) {
  // Shared so the main-thread job and the dialog callback own the promise; if both are dropped, it
  // dies unset and the wait sees a broken promise.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  app.shell().post_to_main([&app, dialog = std::move(dialog), answer = std::move(answer)] {
    app.shell().show_message_dialog(dialog, [answer](bool yes) { answer->set_value(yes); });
  });
  auto waiting = wait_for_answer(app.runtime().io(), std::move(future));
  co_return co_await std::move(waiting);
}

// Built outside the coroutines: GCC 12 can't keep a string literal of a braced list in a
// coroutine frame.
nlohmann::json error_result(std::string_view text) { return {{"error", text}}; }
// Title and message both take the shown bot name and the device word.
MessageDialog lend_screen_dialog(std::string_view shown) {
  return MessageDialog{
      .title = fill(DIALOG_TITLE, {shown, device()}),
      .message = fill(DIALOG_MESSAGE, {shown, device()}),
      .yes_button = std::string(ALLOW_BUTTON),
      .no_button = std::string(NOT_NOW_BUTTON),
  };
}
nlohmann::json cancelled_result() { return {{"cancelled", true}}; }
nlohmann::json lent_result(const std::string& device_id) {
  return {{"deviceId", device_id}, {"name", platform::computer_name()}};
}

// The result of an allowed request, or its failure text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> lend_screen_to(
    App& app, const std::string& bot) {
  // Pairing comes first because the device id it gives is required below; the file is loaded only
  // after it, since pairing rewrites it.
  auto pairing = ensure_paired(app);
  auto paired = co_await std::move(pairing);
  if (!paired) co_return std::unexpected(paired.error());
  AgentFile file = load_agent_file();
  if (!file.device_id) co_return std::unexpected(std::string(NOT_PAIRED));
  // The bot is saved as allowed before lending is switched on, so an error in set_screen_lend
  // still leaves it allowed.
  allow_bot(file, bot, true);
  if (auto saved = save_agent_file(file); !saved) co_return std::unexpected(saved.error());
  if (auto on = set_screen_lend(app, true); !on) co_return std::unexpected(on.error());
  if (permission_missing(nlohmann::json::object())) {
    app.shell().post_to_main([&app] {
      open_window(app, LEND_WINDOW, LEND_WINDOW_TITLE, LEND_WINDOW_WIDTH, LEND_WINDOW_HEIGHT);
    });
  }
  co_return lent_result(*file.device_id);
}

}  // namespace

nlohmann::json screen_bot_json(const ScreenBot& bot) {
  return {{"id", bot.id}, {"name", bot.name}, {"allowed", bot.allowed}};
}

namespace {

// Stores the state when it is still wanted, asked under the state's lock, so a report that
// loses to a stop can't land after the stop's idle state.
void store_screen_state(App& app, std::string_view json_text, const std::function<bool()>& wanted) {
  // Unparsable text and a missing Screen state are dropped silently. An empty `wanted` counts as
  // wanted, and an unchanged value causes no redraw.
  auto value = nlohmann::json::parse(json_text, nullptr, false);
  if (value.is_discarded()) return;
  auto screen = app.try_state<Screen>();
  if (!screen) return;
  const bool changed = screen->state.with([&value, &wanted](nlohmann::json& stored) {
    if (wanted && !wanted()) return false;
    if (stored == value) return false;
    stored = std::move(value);
    return true;
  });
  if (!changed) return;
  // However fast the agent changes it, the main thread is handed the newest state only.
  screen->shown.ask(app);
}

}  // namespace

void apply_screen_state(App& app, std::string_view json_text) {
  // Stored unconditionally: no run is checked.
  store_screen_state(app, json_text, {});
}

void apply_agent_screen_state(App& app, std::string_view json_text, const ChildRuns& runs,
                              std::uint64_t run) {
  // A report counts only while its run is the child's current one, so a report from an earlier
  // agent process is dropped.
  store_screen_state(app, json_text, [&runs, run] { return runs.is_current(run); });
}

void show_screen_state(App& app) {
  auto screen = app.try_state<Screen>();
  if (!screen) return;
  auto words = screen_pill_text(app);
  // The pill window is rebuilt only when its words change (cached in pill_words); the tray and the
  // lend window refresh on every call.
  if (screen->pill_words != words) {
    screen->pill_words = words;
    update_pill_window(app, std::string(SCREEN_PILL), fill(SCREEN_PILL_TITLE, {device()}),
                       PILL_PAGE, pill_for(std::move(words)));
  }
  refresh_tray(app);
  (void)refresh_lend_window(app);
}

// Reads a copy of the state. {"state":"acting","bot":"Helper"} gives "Helper is using your " plus
// the device word; a missing or unknown word gives none.
std::optional<std::string> screen_pill_text(const App& app) {
  auto screen = app.try_state<Screen>();
  if (!screen) return std::nullopt;
  const nlohmann::json state = screen->state.get();
  if (!state.is_object()) return std::nullopt;
  auto found = state.find("state");
  if (found == state.end() || !found->is_string()) return std::nullopt;
  const auto& word = found->get_ref<const std::string&>();
  if (word == "watching") return std::string(WATCHING_TEXT);
  if (word == "acting") return fill(ACTING_TEXT, {screen_bot_name(state), device()});
  if (word == "paused") return fill(PAUSED_TEXT, {screen_bot_name(state), device()});
  return std::nullopt;
}

// A missing or non-string "bot" falls back to A_BOT.
std::string screen_bot_name(const nlohmann::json& state) {
  if (state.is_object()) {
    auto bot = state.find("bot");
    if (bot != state.end() && bot->is_string()) return bot->get<std::string>();
  }
  return std::string(A_BOT);
}

std::expected<void, std::string> set_screen_lend(App& app, bool on) {
  AgentFile file = load_agent_file();
  if (on) {
    // Switching on needs a device id. The agent is started only if it isn't running; a running
    // agent is not restarted here.
    if (!file.device_id) return std::unexpected(fill(PAIR_FIRST, {device()}));
    file.screen.on = true;
    if (auto saved = save_agent_file(file); !saved) return saved;
    if (!agent_runs(app)) {
      if (auto started = start_agent(app); !started) return started;
    }
    refresh_tray_and_lend(app);
    return {};
  }
  // Switching off shows the idle state at once instead of waiting for the agent's report; the
  // agent itself is not stopped.
  file.screen.on = false;
  if (auto saved = save_agent_file(file); !saved) return saved;
  apply_screen_state(app, IDLE_SCREEN_STATE);
  refresh_tray_and_lend(app);
  return {};
}

void refresh_tray_and_lend(App& app) {
  refresh_tray(app);
  (void)refresh_lend_window(app);
}

// A missing lend window counts as success. Off the main thread, the send is posted and success is
// answered at once, and the posted send's failure is discarded.
std::expected<void, std::string> refresh_lend_window(App& app) {
  Shell& shell = app.shell();
  auto send = [&shell]() -> std::expected<void, std::string> {
    if (!shell.has_window(LEND_WINDOW)) return {};
    // The event carries an empty JSON string.
    return shell.emit_to(LEND_WINDOW, "agent-log", "\"\"");
  };
  if (shell.on_main_thread()) return send();
  shell.post_to_main([send] { (void)send(); });
  return {};
}

void sync_screen_check(App& app) {
  // Without a tray menu there is no check to set.
  if (!app.try_state<TrayMenu>()) return;
  show_screen_check(app, load_agent_file().screen.on);
}

// Only an entry exactly equal to false counts as missing; a non-object or entries of other types
// count as nothing missing.
bool permission_missing(const nlohmann::json& permissions) {
  if (!permissions.is_object()) return false;
  return std::ranges::any_of(permissions.items(),
                             [](const auto& item) { return item.value() == false; });
}

// Between 1 and MAX_BOT_ID_BYTES ASCII letters, digits or hyphens: "bot-7" passes, "bot_7"
// doesn't.
bool is_bot_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_BOT_ID_BYTES) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string shown_bot_name(std::string_view name) {
  // utf8_lossy makes the text valid UTF-8 first, which next_scalar requires.
  const std::string text = net::utf8_lossy(name);
  std::string_view rest = text;
  std::string kept;
  std::size_t count = 0;
  bool blank_only = true;
  // Keeps at most MAX_BOT_NAME_CHARS scalars. Control characters are dropped without counting,
  // while blanks are kept and counted. "\tHi\n" gives "Hi", and a name left empty or only blank
  // shows as THIS_BOT.
  while (!rest.empty() && count < MAX_BOT_NAME_CHARS) {
    auto [code, length] = next_scalar(rest);
    if (!is_control(code)) {
      kept.append(rest.substr(0, length));
      ++count;
      if (!is_blank(code)) blank_only = false;
    }
    rest.remove_prefix(length);
  }
  return blank_only ? std::string(THIS_BOT) : kept;
}

boost::asio::awaitable<void> lend_screen_request(App& app, std::string bot, std::string name) {
  nlohmann::json result;
  // An invalid id skips the dialog and answers NOT_A_BOT.
  if (!is_bot_id(bot)) {
    result = error_result(NOT_A_BOT);
  } else {
    auto asking = ask(app, lend_screen_dialog(shown_bot_name(name)));
    auto yes = co_await std::move(asking);
    if (!yes) co_return;  // no answer will come: the program is ending
    if (!*yes) {
      result = cancelled_result();
    } else {
      auto lending = lend_screen_to(app, bot);
      auto lent = co_await std::move(lending);
      result = lent ? std::move(*lent) : error_result(lent.error());
    }
  }
  dispatch_page_event(app, SCREEN_EVENT, result);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> screen_bots(App& app) {
  const AgentFile file = load_agent_file();
  // An unpaired computer lists no bots, with no requests made.
  if (!file.device_id) co_return nlohmann::json::array();
  auto asking_computers = api_get(app, "/api/computers");
  auto computers = co_await std::move(asking_computers);
  if (!computers) co_return std::unexpected(computers.error());
  auto asking_state = api_get(app, "/api/state");
  auto state = co_await std::move(asking_state);
  if (!state) co_return std::unexpected(state.error());

  // Finds the bot's name in /api/state's "bots" array by id; a missing array, entry or string name
  // gives A_BOT.
  auto name_of = [&state](const std::string& id) {
    auto bots = state->find("bots");
    if (!state->is_object() || bots == state->end() || !bots->is_array()) return std::string(A_BOT);
    for (const auto& bot : *bots) {
      if (!bot.is_object()) continue;
      auto bot_id = bot.find("id");
      if (bot_id == bot.end() || !bot_id->is_string() || *bot_id != id) continue;
      auto name = bot.find("name");
      return name != bot.end() && name->is_string() ? name->get<std::string>() : std::string(A_BOT);
    }
    return std::string(A_BOT);
  };

  nlohmann::json bots = nlohmann::json::array();
  if (!computers->is_array()) co_return bots;
  // Keeps only entries whose provider is "lent", whose deviceId is this computer's and whose botId
  // is a string; "allowed" comes from the file's screen bots.
  for (const auto& entry : *computers) {
    if (!entry.is_object()) continue;
    auto provider = entry.find("provider");
    auto device_id = entry.find("deviceId");
    auto bot_id = entry.find("botId");
    if (provider == entry.end() || *provider != "lent") continue;
    if (device_id == entry.end() || !device_id->is_string() || *device_id != *file.device_id)
      continue;
    if (bot_id == entry.end() || !bot_id->is_string()) continue;
    const auto id = bot_id->get<std::string>();
    bots.push_back(screen_bot_json({
        .id = id,
        .name = name_of(id),
        .allowed = std::ranges::find(file.screen.bots, id) != file.screen.bots.end(),
    }));
  }
  co_return bots;
}

std::expected<nlohmann::json, std::string> screen_permission(std::string_view which) {
  // Every name is rejected, with the name filled into the text.
  return std::unexpected(fill(NOT_A_PERMISSION, {which}));
}

std::expected<nlohmann::json, std::string> screen_allow(App& app, std::string_view bot,
                                                        bool allow) {
  AgentFile file = load_agent_file();
  // Only the allowed list changes; whether lending is on is left as saved.
  allow_bot(file, bot, allow);
  if (auto saved = save_agent_file(file); !saved) return std::unexpected(saved.error());
  refresh_tray_and_lend(app);
  return agent_status_json(app);
}

std::expected<nlohmann::json, std::string> screen_set(App& app, bool on) {
  if (auto done = set_screen_lend(app, on); !done) return std::unexpected(done.error());
  return agent_status_json(app);
}

nlohmann::json screen_pill(const App& app) {
  auto pill = pill_for(screen_pill_text(app));
  // No pill text answers JSON null.
  if (!pill) return nullptr;
  return pill_json(*pill);
}

nlohmann::json screen_stop(App& app) {
  // Answers null; the stop is delegated.
  stop_screen_lend_logged(app);
  return nullptr;
}

}  // namespace mirl
