// The program's update tools: its module, loaded on first use.

#include "desktop/update_tools.hpp"
#include "platform/module.hpp"

namespace mirl {

std::expected<const UpdateTools*, std::string> update_tools() {
  // A failed load is tried again at the next check.
  auto entry = platform::module_entry(UPDATE_MODULE, UPDATE_MODULE_ENTRY);
  if (!entry) return std::unexpected(entry.error());
  return reinterpret_cast<const UpdateTools* (*)()>(*entry)();
}

}  // namespace mirl
