#pragma once
// The managed state of the lending agent: its process, its last output lines and whether
// it reports a connection to the server.

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "app/locked.hpp"
#include "platform/child_process.hpp"
#include "services/child_lines.hpp"

namespace mirl {

class App;

inline constexpr std::size_t AGENT_LOG_LINES = 200;
// The lend page reloads its status (and the log's last lines) at most this often.
inline constexpr auto AGENT_SHOWN_SPACING = std::chrono::milliseconds(250);

// Main thread: tells the lend window of the newest line and brings the tray up to date.
void show_agent_output(App& app);

struct Agent {
  Locked<std::optional<platform::ChildProcess>> child;
  Locked<std::deque<std::string>> log;
  Locked<bool> connected{false};
  // The output of the process in `child`, while it is acted on.
  ChildRuns runs;
  MainThreadPacer shown{AGENT_SHOWN_SPACING, show_agent_output};
};

}  // namespace mirl
