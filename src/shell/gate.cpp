#include "shell/gate.hpp"

#include <algorithm>

#include "app/text.hpp"
#include "context/assets.hpp"

namespace mirl {
namespace {

// Copies and dumps of JSON recurse: a page must not be able to hand over a value nested deep
// enough to run a stack out.
constexpr int MAX_NESTING = 128;

bool nesting_within_limit(std::string_view json_text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : json_text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_NESTING) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string command_not_found(std::string_view name) {
  return fill("Command {} not found", {name});
}

std::string command_not_allowed(std::string_view name) {
  return fill("Command {} not allowed by ACL", {name});
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fill("invalid args `{}` for command `{}`: {}", {key, command, reason});
}

std::string missing_key(std::string_view command, std::string_view key) {
  return invalid_args(key, command, fill("command {} missing required key {}", {command, key}));
}

bool is_local_page(std::string_view page_url) {
  // Engines write the scheme in lower case; anything else is not the program's page.
  const auto scheme = std::string(context::PAGE_SCHEME) + "://";
  return page_url.starts_with(scheme);
}

GateDecision gate_call(const context::PageAccessList& access, std::string_view name,
                       std::string_view window_label, bool local) {
  if (!name.starts_with("plugin:")) {
    if (local) return {.route = GateDecision::Route::own_command};
    return {.route = GateDecision::Route::refused, .refusal = command_not_allowed(name)};
  }
  auto found = access.operations.find(name);
  if (found != access.operations.end() && (local || found->second.remote)) {
    const auto& windows = found->second.windows;
    if (std::find(windows.begin(), windows.end(), window_label) != windows.end())
      return {.route = GateDecision::Route::shell_operation};
  }
  return {.route = GateDecision::Route::refused, .refusal = command_not_allowed(name)};
}

std::expected<nlohmann::json, std::string> read_call_arguments(std::string_view name,
                                                               std::string_view json_text) {
  if (json_text.size() > MAX_CALL_ARGUMENTS)
    return std::unexpected(fill("The arguments of {} are larger than 1 MiB", {name}));
  auto args = nesting_within_limit(json_text) ? nlohmann::json::parse(json_text, nullptr, false)
                                              : nlohmann::json(nlohmann::json::value_t::discarded);
  if (args.is_discarded()) return std::unexpected(fill("The arguments of {} are not JSON", {name}));
  return args;
}

void run_own_command(const std::function<bool(CommandCall)>& invoke, CommandCall call) {
  auto reply = call.reply;  // the call moves into the handler
  const std::string name = call.name;
  if (!invoke || !invoke(std::move(call))) reply(std::unexpected(command_not_found(name)));
}

}  // namespace mirl
