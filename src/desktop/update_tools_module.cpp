// The program's update tools: its module, loaded on first use.

#include "desktop/update_tools.hpp"
#include "platform/module.hpp"

#ifdef MIRL_TEST_HOOKS
#include <atomic>
#include <filesystem>

#include "app/test_hold.hpp"
#endif

namespace mirl {
namespace {

#ifdef MIRL_TEST_HOOKS
std::atomic<const UpdateTools*> module_tools{nullptr};

// With MIRL_TEST_HOLD_SWAPPED naming a file, an install stops (for at most a minute) once the
// new program is swapped in, before the old one's folder is removed, until that file exists: a
// test can start a copy meanwhile.
std::expected<void, std::string> install_held(const VerifiedPackage& package,
                                              const InstallTarget& target) {
  return module_tools.load()->install_package_swapped(
      package, target, {}, [](const std::filesystem::path& old) {
        hold_until_released("MIRL_TEST_HOLD_SWAPPED",
                            "install held after the swap, the old program in " + old.string());
      });
}
#endif

}  // namespace

std::expected<const UpdateTools*, std::string> update_tools() {
  // A failed load is tried again at the next check.
  auto entry = platform::module_entry(UPDATE_MODULE, UPDATE_MODULE_ENTRY);
  if (!entry) return std::unexpected(entry.error());
  const UpdateTools* tools = reinterpret_cast<const UpdateTools* (*)()>(*entry)();
#ifdef MIRL_TEST_HOOKS
  module_tools = tools;
  static const UpdateTools held{.ed25519_verify = tools->ed25519_verify,
                                .install_package = &install_held,
                                .install_package_swapped = tools->install_package_swapped};
  return &held;
#else
  return tools;
#endif
}

}  // namespace mirl
