#pragma once
// The managed state of the self-update: the downloaded update waiting to be installed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/locked.hpp"

namespace mirl {

// An update the updater reported and downloaded, its signature already checked.
struct ReadyUpdate {
  std::string version;
  std::vector<std::uint8_t> package;
};

struct Updates {
  Locked<std::optional<ReadyUpdate>> ready;
};

}  // namespace mirl
