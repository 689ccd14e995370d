#pragma once
// What differs between Windows and Linux, as data, and the rules that read it. Both
// columns are kept so either can be checked anywhere; the build uses this_platform().

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirl::platform {

// Reads one environment variable: none when unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;
// Reads this computer's host name: none when the system can't tell.
using HostNameReader = std::function<std::optional<std::string>()>;

enum class NameSource { environment, host_name };

// A per-user folder: the variable naming it, else (when home_default is not empty) that
// path under the profile folder; with neither there is no folder.
struct FolderRule {
  std::string_view variable;
  std::string_view home_default;
  bool must_be_absolute;  // the XDG rule: a relative value counts as unset
};

struct PlatformFacts {
  std::string_view system;       // DesktopInfo.system and the live connection's address
  std::string_view device_word;  // "PC" in the program's texts
  NameSource computer_name_source;
  std::string_view computer_name_variable;  // read when the source is the environment
  std::string_view computer_name_template;  // filled with the device word as the fallback
  std::string_view profile_variable;
  std::string_view profile_fallback;
  std::string_view bun_executable;
  char path_separator;
  // Windows: PATH entries lose their quotes when split, and a folder holding the separator is
  // quoted when joined. Elsewhere such a folder makes the join fail.
  bool path_entries_quoted;
  FolderRule config_folder;
  FolderRule data_folder;
  // The exit line's wording for a process the program killed ("exit code: 1" after
  // TerminateProcess; "signal: 9" after SIGKILL).
  std::string_view killed_wording;
};

inline constexpr PlatformFacts WINDOWS{
    .system = "windows",
    .device_word = "PC",
    .computer_name_source = NameSource::environment,
    .computer_name_variable = "COMPUTERNAME",
    .computer_name_template = "This {}",
    .profile_variable = "USERPROFILE",
    .profile_fallback = "C:\\",
    .bun_executable = "bun.exe",
    .path_separator = ';',
    .path_entries_quoted = true,
    // The Roaming application-data folder, which the system also gives as APPDATA.
    .config_folder = {.variable = "APPDATA", .home_default = "", .must_be_absolute = false},
    .data_folder = {.variable = "APPDATA", .home_default = "", .must_be_absolute = false},
    .killed_wording = "exit code: ",
};

inline constexpr PlatformFacts LINUX{
    .system = "linux",
    .device_word = "computer",
    .computer_name_source = NameSource::host_name,
    .computer_name_variable = "",
    .computer_name_template = "This {}",
    .profile_variable = "HOME",
    .profile_fallback = "/",
    .bun_executable = "bun",
    .path_separator = ':',
    .path_entries_quoted = false,
    .config_folder = {.variable = "XDG_CONFIG_HOME",
                      .home_default = ".config",
                      .must_be_absolute = true},
    .data_folder = {.variable = "XDG_DATA_HOME",
                    .home_default = ".local/share",
                    .must_be_absolute = true},
    .killed_wording = "signal: ",
};

// The facts of the system this program was built for.
const PlatformFacts& this_platform();

// "This PC" / "This computer".
std::string computer_name_fallback(const PlatformFacts& facts);

// The name from the facts' source when it is valid UTF-8 and not blank, without the white
// space at both ends; otherwise the fallback.
std::string computer_name_for(const PlatformFacts& facts, const EnvReader& env,
                              const HostNameReader& host_name);

// The profile variable unchanged (even when empty) when it is valid UTF-8; else the fallback.
std::filesystem::path user_profile_dir_for(const PlatformFacts& facts, const EnvReader& env);

// The per-application configuration and data folders: the rule's base, then the identifier.
std::optional<std::filesystem::path> config_dir_for(const PlatformFacts& facts,
                                                    const EnvReader& env,
                                                    std::string_view identifier);
std::optional<std::filesystem::path> data_dir_for(const PlatformFacts& facts, const EnvReader& env,
                                                  std::string_view identifier);

// The length of the valid UTF-8 sequence that starts the text, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace mirl::platform
