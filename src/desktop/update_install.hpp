#pragma once
// Installs a verified update package (a tar archive of the program's own folder, gzip or
// zstd) beside that folder and swaps the two, so that at every moment either the old or the new
// program is there whole. Nothing outside the folder is touched: the prefix around it (such as
// ~/.local) holds other programs' files and the user's data.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop/update_place.hpp"
#include "desktop/updater.hpp"

namespace mirl {

// Extracts the package into a new folder beside target.folder and swaps the two; on any
// failure (a refused entry, a failed or short write, a failed sync, an entry not in the new
// folder as the package holds it) the new folder is removed and target.folder is left as it
// was. It holds the update lock for its whole run, fails at once while another install holds
// it, and installs nothing once target.program is no longer the folder's executable. The
// package must hold every file the program runs with, each a file of its own: the executable
// and the keeper runnable, INSTALL_MARKER, and target.modules readable.
// Links are refused unless they resolve inside the folder through the package's own links, and
// modes are clamped: no setuid, setgid or sticky bit, nothing writable by all, folders open to
// their owner. The folder keeps its own mode.
std::expected<void, std::string> install_package(const VerifiedPackage& package,
                                                 const InstallTarget& target);

// The same, calling `unpacked` with the new folder once the package is written into it and
// before it is checked and swapped in; tests hold an install there.
using UnpackedHook = std::function<void(const std::filesystem::path&)>;
std::expected<void, std::string> install_package(const VerifiedPackage& package,
                                                 const InstallTarget& target,
                                                 const UnpackedHook& unpacked);

// The same, also calling `swapped` with the folder that holds the old program once the new one
// is swapped in and before the old one is removed; the probe build holds installs there.
using SwappedHook = std::function<void(const std::filesystem::path&)>;
std::expected<void, std::string> install_package(const VerifiedPackage& package,
                                                 const InstallTarget& target,
                                                 const UnpackedHook& unpacked,
                                                 const SwappedHook& swapped);

}  // namespace mirl
