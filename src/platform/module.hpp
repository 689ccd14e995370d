#pragma once
// The program's own shared modules: code whose libraries the first page never needs (sound,
// update packages), loaded on first use from the folder of the program's real file, so that
// an install reached through a link and the build tree both find them.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirl::platform {

// The folder of the running program's file, links resolved; empty when it can't be read.
std::filesystem::path program_folder();

// Opens the module `file_name` from `folder` (the program's folder when empty) and returns the
// address of its symbol `entry`. A module stays loaded until the process ends.
std::expected<void*, std::string> module_entry(std::string_view file_name, const char* entry,
                                               const std::filesystem::path& folder = {});

}  // namespace mirl::platform
