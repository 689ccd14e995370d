#pragma once
// The managed state of call recording: the one recording that may run, and how many upload
// loops are still sending parts.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "app/locked.hpp"

namespace mirl {

struct Recording {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct Call {
  Locked<std::optional<Recording>> recording;
  std::atomic<int> uploads{0};
};

}  // namespace mirl
