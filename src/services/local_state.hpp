#pragma once
// The managed state of this computer's server: the access key it was given and its process.

#include <optional>
#include <string>

#include "app/locked.hpp"
#include "platform/child_process.hpp"

namespace mirl {

struct Local {
  Locked<std::optional<std::string>> key;
  Locked<std::optional<platform::ChildProcess>> child;
};

}  // namespace mirl
