#pragma once
// Installs a verified update package (a tar archive of the install folder, gzip or zstd)
// beside the running program and swaps the two folders, so that at every moment either the
// old or the new program is there whole.

#include <expected>
#include <filesystem>
#include <string>

#include "desktop/updater.hpp"

namespace mirl {

// Marks a folder written by the program's own install rules as one it may replace.
inline constexpr std::string_view INSTALL_MARKER = "share/mirl_desktop/installed";

// The install folder and the executable inside it, relative to the folder.
struct InstallTarget {
  std::filesystem::path folder;
  std::filesystem::path executable;
};

// The install folder of the executable at that path: the folder above its "bin", which must
// hold INSTALL_MARKER and be writable, its parent too. The error is the user-facing text.
std::expected<InstallTarget, std::string> install_target(const std::filesystem::path& executable);
// Of the running program.
std::expected<InstallTarget, std::string> running_install();

// Extracts the package into a new folder beside target.folder and swaps the two; on any
// failure the new folder is removed and target.folder is left as it was.
std::expected<void, std::string> install_package(const VerifiedPackage& package,
                                                 const InstallTarget& target);

}  // namespace mirl
