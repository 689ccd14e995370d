/*
 * Answers the page's IPC command calls by name. Quick commands reply at once. Slow ones move the
 * call into a coroutine spawned on the runtime, which replies when the awaited work ends.
 * Arguments come from the call's JSON object through text_arg and flag_arg, whose failures become
 * the error text of the reply. For a name that no branch knows, invoke_handler returns false
 * without replying.
 */
#include "desktop/commands.hpp"

#include <boost/asio/awaitable.hpp>

#include "app/app.hpp"
#include "app/text.hpp"
#include "desktop/config.hpp"
#include "desktop/main_window.hpp"
#include "link/server_choice.hpp"
#include "link/signin.hpp"
#include "runtime/runtime.hpp"
#include "services/call.hpp"
#include "services/local.hpp"
#include "services/pairing.hpp"
#include "services/screen.hpp"
#include "shell/gate.hpp"

namespace mirl {
namespace {

// The value under key, or the failure text for a missing key or a bytes payload.
std::expected<const nlohmann::json*, std::string> arg_value(const CommandCall& call,
                                                            std::string_view key) {
  // A bytes payload carries no keys, so every keyed read fails with this text before the arguments
  // are looked at. Args that are not an object give the missing-key error.
  if (call.bytes_payload) {
    return std::unexpected(invalid_args(
        key, call.name,
        fill("command {} expected a value for key {} but the IPC call used a bytes payload",
             {call.name, key})));
  }
  if (call.args.is_object()) {
    auto found = call.args.find(key);
    if (found != call.args.end()) return &*found;
  }
  return std::unexpected(missing_key(call.name, key));
}

// get<T> throws on a wrong type, such as a string where a bool is wanted. The library's message
// becomes the invalid-argument text instead of leaving the handler as an exception.
template <class T>
std::expected<T, std::string> typed_arg(const CommandCall& call, std::string_view key) {
  auto value = arg_value(call, key);
  if (!value) return std::unexpected(value.error());
  try {
    return (*value)->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(invalid_args(key, call.name, e.what()));
  }
}

// Takes the call by value, so it lives in the coroutine frame across the suspension; on success it
// replies {"server": chosen}.
boost::asio::awaitable<void> set_server_task(App& app, CommandCall call) {
  auto address = text_arg(call, "address");
  if (!address) {
    call.reply(std::unexpected(address.error()));
    co_return;
  }
  auto choose = choose_server(app, std::move(*address));
  auto chosen = co_await std::move(choose);
  if (!chosen) {
    call.reply(std::unexpected(chosen.error()));
    co_return;
  }
  call.reply(nlohmann::json{{"server", *chosen}});
}

boost::asio::awaitable<void> screen_bots_task(App& app, CommandCall call) {
  auto asking = screen_bots(app);
  auto bots = co_await std::move(asking);
  call.reply(std::move(bots));
}

// The screen commands; false when the name is none of them.
bool invoke_screen_command(App& app, CommandCall& call) {
  if (call.name == "screen_bots") {
    // The call moves into the task here and must not be touched again, so the function only
    // returns true after this.
    app.runtime().spawn(screen_bots_task(app, std::move(call)));
  } else if (call.name == "screen_permission") {
    auto which = text_arg(call, "which");
    call.reply(which ? screen_permission(*which) : std::unexpected(which.error()));
  } else if (call.name == "screen_allow") {
    auto bot = text_arg(call, "bot");
    if (!bot) {
      call.reply(std::unexpected(bot.error()));
      return true;
    }
    auto allow = flag_arg(call, "allow");
    call.reply(allow ? screen_allow(app, *bot, *allow) : std::unexpected(allow.error()));
  } else if (call.name == "screen_set") {
    auto on = flag_arg(call, "on");
    call.reply(on ? screen_set(app, *on) : std::unexpected(on.error()));
  } else if (call.name == "screen_pill") {
    call.reply(screen_pill(app));
  } else if (call.name == "screen_stop") {
    call.reply(screen_stop(app));
  } else {
    return false;
  }
  return true;
}

// A lending command run as a task; it answers when it ends.
boost::asio::awaitable<void> answer_when_done(
    CommandCall call, boost::asio::awaitable<std::expected<nlohmann::json, std::string>> task) {
  auto answer = co_await std::move(task);
  call.reply(std::move(answer));
}

// The lending commands of the lend page; false for any other name.
bool invoke_lending(App& app, CommandCall& call) {
  if (call.name == "agent_status") {
    call.reply(agent_status(app));
  } else if (call.name == "agent_toggle") {
    auto on = flag_arg(call, "on");
    call.reply(on ? agent_toggle(app, *on) : std::unexpected(on.error()));
  } else if (call.name == "agent_set_folder") {
    auto path = text_arg(call, "path");
    if (!path) {
      call.reply(std::unexpected(path.error()));
      return true;
    }
    // A missing canChange counts as null: the folder is removed.
    std::optional<bool> can_change;
    // A present value that is not a bool makes flag_arg fail, and the call is answered with that
    // error without changing the folder.
    if (call.args.is_object() && call.args.contains("canChange") &&
        !call.args["canChange"].is_null()) {
      auto flag = flag_arg(call, "canChange");
      if (!flag) {
        call.reply(std::unexpected(flag.error()));
        return true;
      }
      can_change = *flag;
    }
    call.reply(agent_set_folder(app, std::move(*path), can_change));
  } else if (call.name == "agent_forget") {
    call.reply(agent_forget(app));
  } else if (call.name == "agent_lend") {
    auto can_change = flag_arg(call, "canChange");
    if (!can_change) {
      call.reply(std::unexpected(can_change.error()));
      return true;
    }
    // The task is made while call is still valid, and only then does call move into the answering
    // coroutine.
    auto task = agent_lend(app, *can_change);
    app.runtime().spawn(answer_when_done(std::move(call), std::move(task)));
  } else if (call.name == "agent_pair") {
    auto task = agent_pair(app);
    app.runtime().spawn(answer_when_done(std::move(call), std::move(task)));
  } else if (call.name == "agent_pair_link") {
    auto link = text_arg(call, "link");
    if (!link) {
      call.reply(std::unexpected(link.error()));
      return true;
    }
    auto task = agent_pair_link(app, std::move(*link));
    app.runtime().spawn(answer_when_done(std::move(call), std::move(task)));
  } else {
    return false;
  }
  return true;
}

boost::asio::awaitable<void> use_this_computer_task(App& app, CommandCall call) {
  auto starting = use_server(app, std::string(THIS_COMPUTER));
  auto started = co_await std::move(starting);
  if (!started) {
    call.reply(std::unexpected(started.error()));
    co_return;
  }
  // A null reply is the success answer; the started value itself isn't passed on.
  call.reply(nullptr);
}

}  // namespace

std::expected<std::string, std::string> text_arg(const CommandCall& call, std::string_view key) {
  return typed_arg<std::string>(call, key);
}

std::expected<bool, std::string> flag_arg(const CommandCall& call, std::string_view key) {
  return typed_arg<bool>(call, key);
}

// A saved THIS_COMPUTER is reported as null, the same as no server; suggested and cloud both give
// CLOUD_ADDRESS.
nlohmann::json get_server(const App& app) {
  Config config = load_config(app);
  nlohmann::json server = nullptr;
  if (config.server && *config.server != THIS_COMPUTER) server = *config.server;
  return nlohmann::json{{"server", server}, {"suggested", CLOUD_ADDRESS}, {"cloud", CLOUD_ADDRESS}};
}

bool invoke_handler(App& app, CommandCall call) {
  if (call.name == "get_server") {
    call.reply(get_server(app));
    return true;
  }
  if (call.name == "call_pill") {
    call.reply(call_pill(app));
    return true;
  }
  if (call.name == "call_stop") {
    stop_recording(app);
    call.reply(nullptr);
    return true;
  }
  if (invoke_screen_command(app, call)) return true;
  if (call.name == "open_sign_in_link") {
    auto link = text_arg(call, "link");
    if (!link) {
      call.reply(std::unexpected(link.error()));
      return true;
    }
    call.reply(open_sign_in_link(app, *link));
    return true;
  }
  if (call.name == "use_this_computer") {
    auto task = use_this_computer_task(app, std::move(call));
    app.runtime().spawn(std::move(task));
    return true;
  }
  if (call.name == "set_server") {
    auto task = set_server_task(app, std::move(call));
    app.runtime().spawn(std::move(task));
    return true;
  }
  // The lending commands are checked last, so a false from there means the name is unknown and no
  // reply was sent.
  return invoke_lending(app, call);
}

}  // namespace mirl
