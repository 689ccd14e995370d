// The entry of the update module (desktop/update_tools.hpp).

#include "desktop/update_tools.hpp"

extern "C" [[gnu::visibility("default")]] const mirl::UpdateTools* mirl_update_tools() {
  return &mirl::linked_update_tools();
}
