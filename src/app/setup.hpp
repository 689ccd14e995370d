#pragma once
// The setup step: runs once on the main thread when the event loop starts.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirl {

class App;

// The folder of the executable, and this computer's server's runtime folder; set once by
// the setup step, unset when the shell can't tell their base folders.
std::optional<std::filesystem::path> resource_dir();
std::optional<std::filesystem::path> runtime_dir();

// The address that MIRL_SERVER names, in origin form, or none when it is unset, not UTF-8
// or no web address.
std::optional<std::string> server_override(const std::optional<std::string>& value);

std::expected<void, std::string> setup_app(App& app);

}  // namespace mirl
