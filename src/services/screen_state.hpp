#pragma once
// The managed state of screen lending: the screen state the agent last reported.

#include <nlohmann/json.hpp>

#include "app/locked.hpp"

namespace mirl {

struct Screen {
  Locked<nlohmann::json> state;  // null until the agent reports
};

}  // namespace mirl
