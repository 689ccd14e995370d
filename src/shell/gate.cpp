/*
 * Checks and unpacks each call a page makes before it runs. gate_call picks the route from the
 * call's name, whether the page is local, and the access list. read_call_arguments parses the
 * argument text in two passes: ShapeCheck walks it once through the SAX reader, counting only how
 * deep objects and arrays nest, and only text that passes is parsed into a value. The message
 * helpers build the failure texts returned to the page.
 */
#include "shell/gate.hpp"

#include <algorithm>
#include <string>

#include "app/json_sax.hpp"
#include "app/text.hpp"
#include "context/assets.hpp"

namespace mirl {
namespace {

// One pass over the text that builds nothing: whether it is JSON, and how deep it nests. The
// reader keeps its own stack, so any depth is safe to look at.
class ShapeCheck final : public AcceptingSax<nlohmann::json> {
 public:
  // Objects and arrays count alike: `[{"a":[1]}]` reaches a depth of 3, while a bare scalar leaves
  // the depth at 0.
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // The limit itself passes: 128 levels are accepted and 129 are refused.
  bool too_deep() const { return deepest_ > MAX_CALL_NESTING; }

 private:
  // The depth rises before it is compared, so the outermost container counts as level 1.
  bool enter() {
    deepest_ = std::max(deepest_, ++depth_);
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
};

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

// The prefix check is case-sensitive, so an address whose scheme is written any other way counts
// as remote.
bool is_local_page(std::string_view page_url) {
  // Engines write the scheme in lower case; anything else is not the program's page.
  const auto scheme = std::string(context::PAGE_SCHEME) + "://";
  return page_url.starts_with(scheme);
}

GateDecision gate_call(const context::PageAccessList& access, std::string_view name,
                       std::string_view window_label, bool local) {
  // Any name without the "plugin:" prefix is an own command: local pages may run it, remote pages
  // get the not-allowed text.
  if (!name.starts_with("plugin:")) {
    if (local) return {.route = GateDecision::Route::own_command};
    return {.route = GateDecision::Route::refused, .refusal = command_not_allowed(name)};
  }
  // A shell operation needs all three: an entry in the access list, a local page or an entry
  // marked remote, and the window's label among the entry's windows. Every miss gives the same
  // text as an unknown name.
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
  // The size is checked in bytes before any parsing.
  if (json_text.size() > MAX_CALL_ARGUMENTS)
    return std::unexpected(fill("The arguments of {} are larger than 1 MiB", {name}));
  // The full parse and later copies recurse, so the nesting must be known before a value is built.
  ShapeCheck shape;
  if (!nlohmann::json::sax_parse(json_text, &shape))
    return std::unexpected(fill("The arguments of {} are not JSON", {name}));
  if (shape.too_deep()) {
    return std::unexpected(fill("The arguments of {} are nested too deep: more than {} levels",
                                {name, std::to_string(MAX_CALL_NESTING)}));
  }
  auto args = nlohmann::json::parse(json_text, nullptr, false);
  if (args.is_discarded()) return std::unexpected(fill("The arguments of {} are not JSON", {name}));
  return args;
}

void run_own_command(const std::function<bool(CommandCall)>& invoke, CommandCall call) {
  // The reply is copied before the call is moved into the handler, because afterwards `call` may
  // no longer hold it; both a missing handler and a false return fail the call.
  auto reply = call.reply;  // the call moves into the handler
  const std::string name = call.name;
  if (!invoke || !invoke(std::move(call))) reply(std::unexpected(command_not_found(name)));
}

}  // namespace mirl
