#pragma once
// desktop.json: the program's own settings record, read afresh at every use and written whole
// by read-modify-write. move.json lies beside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirl {

class App;

struct Companion {
  bool on = false;
  std::string place = "menu";
  bool speak = true;
  bool offered = false;
  bool operator==(const Companion&) const = default;
};

struct CloudWorkspace {
  std::string slug;
  std::string name;
  bool operator==(const CloudWorkspace&) const = default;
};

// The value of `server` that names the service's server run on this computer.
inline constexpr std::string_view THIS_COMPUTER = "this-computer";

// Field order is the key order of the file.
struct Config {
  std::optional<std::string> server;
  std::vector<std::string> servers;
  std::optional<std::uint16_t> local_port;
  bool told_tray = false;
  bool onboarded = false;
  Companion companion;
  std::vector<CloudWorkspace> cloud_workspaces;
  std::optional<std::string> open_workspace;
  std::optional<std::string> moving;
  bool operator==(const Config&) const = default;
};

// A file larger than this is not a settings file the program wrote; it reads as the defaults.
inline constexpr std::uintmax_t kConfigFileLimit = 1024 * 1024;

Companion default_companion();

// True when the lists differ in length or in any slug or name, byte for byte.
bool workspaces_differ(const std::vector<CloudWorkspace>& a, const std::vector<CloudWorkspace>& b);

std::optional<std::filesystem::path> config_path(const App& app);
std::optional<std::filesystem::path> move_file_path(const App& app);

// Whether a save whose bytes are already the file's writes anyway.
enum class SaveMode { when_changed, always };

// Never fails: anything missing, unreadable or malformed gives the default record.
Config load_config(const App& app);
// The error is "No config folder" or the operating system's text.
std::expected<void, std::string> save_config(const App& app, const Config& config,
                                             SaveMode mode = SaveMode::when_changed);
// Drops a pending move: deletes move.json and clears `moving`, writing only when it was set.
void clear_moving(const App& app);
// Deletes what saves cut short by a crash left behind. Only before the run's first save: a
// save in progress has such a file too.
void remove_stale_saves(const App& app);

// The same operations on explicit paths.
Config parse_config(std::string_view bytes);
std::string serialize_config(const Config& config);
Config load_config_from(const std::filesystem::path& config_file);
std::expected<void, std::string> save_config_to(const std::filesystem::path& config_file,
                                                const Config& config,
                                                SaveMode mode = SaveMode::when_changed);
void remove_stale_saves_in(const std::filesystem::path& config_folder);
void clear_moving_at(const std::filesystem::path& config_file,
                     const std::filesystem::path& move_file);

}  // namespace mirl
