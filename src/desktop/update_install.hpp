#pragma once
// Installs a verified update package (a tar archive of the program's own folder, gzip or
// zstd) beside that folder and swaps the two, so that at every moment either the old or the new
// program is there whole. Nothing outside the folder is touched: the prefix around it (such as
// ~/.local) holds other programs' files and the user's data.

#include <expected>
#include <filesystem>
#include <string>

#include "desktop/updater.hpp"

namespace mirl {

// The name the install rules give the program's own folder (under <prefix>/lib).
inline constexpr std::string_view PROGRAM_FOLDER = "mirl-desktop";
// Marks a folder written by the program's own install rules as one it may replace.
inline constexpr std::string_view INSTALL_MARKER = "installed";

// The program's folder and the executable inside it, relative to the folder.
struct InstallTarget {
  std::filesystem::path folder;
  std::filesystem::path executable;
};

// The program folder of the executable at that path (its real path, links resolved): the
// folder holding it, named PROGRAM_FOLDER, holding INSTALL_MARKER, writable, its parent too,
// and not in a system prefix. The error is the user-facing text.
std::expected<InstallTarget, std::string> install_target(const std::filesystem::path& executable);
// Of the running program.
std::expected<InstallTarget, std::string> running_install();

// Extracts the package into a new folder beside target.folder and swaps the two; on any
// failure the new folder is removed and target.folder is left as it was. Links are refused
// unless they resolve inside the folder through the package's own links, and modes are
// clamped: no setuid, setgid or sticky bit, nothing writable by all, folders open to their
// owner. The folder keeps its own mode.
std::expected<void, std::string> install_package(const VerifiedPackage& package,
                                                 const InstallTarget& target);

}  // namespace mirl
