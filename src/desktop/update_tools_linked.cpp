/*
 * Fills one constant table with this build's own update functions, so update_tools() here and the
 * module entry both hand out the same table.
 */
#include "desktop/update_tools.hpp"

namespace mirl {

std::expected<bool, std::string> ed25519_verify(std::span<const std::uint8_t, 64> signature,
                                                std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t, 32> key,
                                                bool prehashed);

const UpdateTools& linked_update_tools() {
  // The member's function-pointer type picks the overload: install_package_swapped gets the
  // four-argument install_package.
  static constexpr UpdateTools tools{
      .ed25519_verify = &ed25519_verify,
      .install_package = &install_package,
      .install_package_swapped = &install_package,
  };
  return tools;
}

// Where the tools are linked in (the tests), they are at hand.
std::expected<const UpdateTools*, std::string> update_tools() { return &linked_update_tools(); }

}  // namespace mirl
