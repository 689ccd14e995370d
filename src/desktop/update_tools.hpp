#pragma once
// What an update needs of the archive and signature libraries, which the first page never
// needs: the program loads it from a module of its own when an update is first checked or
// installed; the tests link it in (update_tools_linked.cpp).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "desktop/update_install.hpp"
#include "desktop/updater.hpp"

namespace mirl {

struct UpdateTools {
  // Whether `signature` is the Ed25519 signature of `message` (of its BLAKE2b-512 digest when
  // prehashed) by `key`; an error when the library can't start.
  std::expected<bool, std::string> (*ed25519_verify)(std::span<const std::uint8_t, 64> signature,
                                                     std::span<const std::uint8_t> message,
                                                     std::span<const std::uint8_t, 32> key,
                                                     bool prehashed);
  std::expected<void, std::string> (*install_package)(const VerifiedPackage& package,
                                                      const InstallTarget& target);
  // The same, calling `swapped` between the swap and the removal of the old folder.
  std::expected<void, std::string> (*install_package_swapped)(const VerifiedPackage& package,
                                                              const InstallTarget& target,
                                                              const UnpackedHook& unpacked,
                                                              const SwappedHook& swapped);
};

// The tools, or why they can't be had (the user-facing text).
std::expected<const UpdateTools*, std::string> update_tools();

// The tools of this build, as the module hands them out.
const UpdateTools& linked_update_tools();

// The module and its entry: `const UpdateTools* ENTRY()`.
inline constexpr std::string_view UPDATE_MODULE = "mirl_update_tools.so";
inline constexpr const char* UPDATE_MODULE_ENTRY = "mirl_update_tools";

}  // namespace mirl
