#pragma once
// The gate every call of a page passes before anything runs: own commands are open to local
// pages (the ones the shell serves itself) and closed to remote ones; a shell operation
// ("plugin:<plugin>|<operation>") runs only where the access list grants it to the window.

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "context/access_list.hpp"
#include "shell/shell.hpp"

namespace mirl {

// The arguments of one call, as JSON text, are at most this long.
inline constexpr std::size_t MAX_CALL_ARGUMENTS = 1024 * 1024;
// Copies and dumps of JSON recurse: a page must not be able to hand over a value nested deep
// enough to run a stack out.
inline constexpr std::size_t MAX_CALL_NESTING = 128;

std::string command_not_found(std::string_view name);
std::string command_not_allowed(std::string_view name);
// "invalid args `{key}` for command `{command}`: {reason}", and the reason for a missing key.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);

// Whether the page's current address is on the program's own scheme. The address must be
// the view's, never the page's word for it.
bool is_local_page(std::string_view page_url);

struct GateDecision {
  enum class Route { own_command, shell_operation, refused };
  Route route = Route::refused;
  std::string refusal;  // the failure text of a refused call
  bool operator==(const GateDecision&) const = default;
};

GateDecision gate_call(const context::PageAccessList& access, std::string_view name,
                       std::string_view window_label, bool local);

// The call's arguments from their JSON text; the failure text refuses the call.
std::expected<nlohmann::json, std::string> read_call_arguments(std::string_view name,
                                                               std::string_view json_text);

// Hands an own command that passed the gate to the handler; a name it does not know (or no
// handler at all) fails the call with the not-found text.
void run_own_command(const std::function<bool(CommandCall)>& invoke, CommandCall call);

}  // namespace mirl
