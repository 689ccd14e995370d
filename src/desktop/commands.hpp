#pragma once
// The command handler of the built-in pages: the program's own commands by name.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace mirl {

class App;

// False when no command has the call's name; otherwise the call is answered, now or when
// its task ends.
bool invoke_handler(App& app, CommandCall call);

// The argument readers: the value under key, or the "invalid args" failure text.
std::expected<std::string, std::string> text_arg(const CommandCall& call, std::string_view key);
std::expected<bool, std::string> flag_arg(const CommandCall& call, std::string_view key);

// The reply of get_server.
nlohmann::json get_server(const App& app);

}  // namespace mirl
