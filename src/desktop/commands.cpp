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
#include "shell/gate.hpp"

namespace mirl {
namespace {

// The value under key, or the failure text for a missing key or a bytes payload.
std::expected<const nlohmann::json*, std::string> arg_value(const CommandCall& call,
                                                            std::string_view key) {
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

}  // namespace

std::expected<std::string, std::string> text_arg(const CommandCall& call, std::string_view key) {
  return typed_arg<std::string>(call, key);
}

std::expected<bool, std::string> flag_arg(const CommandCall& call, std::string_view key) {
  return typed_arg<bool>(call, key);
}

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
    auto reply = [reply = std::move(call.reply)](std::expected<std::nullptr_t, std::string> done) {
      if (done) {
        reply(nlohmann::json(nullptr));
      } else {
        reply(std::unexpected(done.error()));
      }
    };
    app.runtime().spawn(use_this_computer_task(app, std::move(reply)));
    return true;
  }
  if (call.name == "set_server") {
    auto task = set_server_task(app, std::move(call));
    app.runtime().spawn(std::move(task));
    return true;
  }
  return false;
}

}  // namespace mirl
