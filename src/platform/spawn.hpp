#pragma once
// Children whose output is read here: pipes and waiting on top of start_child, which starts
// every child under its keeper and ties its life to the program's.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"

namespace mirl::platform {

enum class ChildOutput { null, pipe };

// How to run a child. Standard input is always the null device.
struct SpawnCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  std::filesystem::path working_dir;
  // Set on top of the program's own environment, in this order.
  std::vector<std::pair<std::string, std::string>> env;
  ChildOutput out = ChildOutput::null;
  ChildOutput err = ChildOutput::null;
};

struct SpawnedChild {
  ChildProcess process;
  UniqueFd out;  // the read ends of the piped streams
  UniqueFd err;
};

// Starts the child; the failure is the system's text (as from a failed exec).
std::expected<SpawnedChild, std::string> spawn_child(const SpawnCommand& command);

// Where the bytes of a child's piped stream go, piece by piece as they arrive; none: they are
// read and dropped.
using ChildBytes = std::function<void(std::string_view)>;

// The failure of a run given up because its stop token stopped.
inline constexpr std::string_view CHILD_RUN_STOPPED_TEXT = "Stopped before it finished";

// Starts the child, hands over the bytes of its piped streams until each ends (nothing of
// them is kept here) and waits for it: its exit code, -1 when a signal ended it. Blocks until
// then, or until `stop` stops: then the child and its group are killed and the run fails.
std::expected<int, std::string> run_child(const SpawnCommand& command, const ChildBytes& on_out,
                                          const ChildBytes& on_err, std::stop_token stop = {});

// Whether the child has ended, without reaping it (its handle still kills and reaps it); none
// when the system can't tell.
std::optional<bool> child_has_ended(const ChildProcess& child);

}  // namespace mirl::platform
