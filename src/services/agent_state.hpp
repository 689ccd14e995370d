#pragma once
// The managed state of the lending agent: its process, its last output lines and whether
// it reports a connection to the server.

#include <deque>
#include <optional>
#include <string>

#include "app/locked.hpp"
#include "platform/child_process.hpp"

namespace mirl {

inline constexpr std::size_t AGENT_LOG_LINES = 200;

struct Agent {
  Locked<std::optional<platform::ChildProcess>> child;
  Locked<std::deque<std::string>> log;
  Locked<bool> connected{false};
};

}  // namespace mirl
