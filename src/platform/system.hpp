#pragma once
// The small system helpers other parts share: this computer's name, the user's profile
// folder, and opening a link with the desktop's default handler.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirl::platform {

// The process environment and host name, as readers for the rules in platform.hpp.
std::optional<std::string> environment_variable(std::string_view name);
std::optional<std::string> host_name();

// The system's text for an errno value.
std::string os_error_text(int error);

std::string computer_name();
std::filesystem::path user_profile_dir();

// Opens the link with the default handler and returns at once; a failure is only written to
// standard error as "[mirl] open {link}: {error}".
void open_link(std::string_view link);

// Writes "[mirl] <area>: <detail>" on standard error: each line of the detail (LF or CR LF
// ends one; a last line end adds none) as a line of its own with that start, and control
// characters other than tab as U+FFFD. In one write, so that the lines of several threads
// never interleave.
void log_line(std::string_view area, std::string_view detail);

}  // namespace mirl::platform
