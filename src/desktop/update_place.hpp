#pragma once
// Where an update may be installed: the program's own folder as the install rules made it, and
// what an interrupted install left beside it. Plain file checks: deciding this needs none of the
// update module's libraries.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// The name prefix of the folders an install unpacks into beside `folder`; mkdtemp's six
// characters follow it.
inline std::string update_folder_prefix(const std::filesystem::path& folder) {
  return "." + folder.filename().string() + ".update-";
}
// Removes the folders beside target.folder that an install killed or crashed midway left,
// exactly those of its own pattern; nothing else there is the program's.
void remove_abandoned_installs(const InstallTarget& target);

}  // namespace mirl
