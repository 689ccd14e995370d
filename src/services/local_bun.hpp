#pragma once
// Finding Bun and the environment of the children it runs.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace mirl {

inline constexpr std::string_view DEFAULT_SEARCH_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

// The user's own Bun folder: the profile folder, then .bun/bin.
std::vector<std::filesystem::path> bun_bin_dir();

// The first of BUN_PATH, <resource folder>/bun/<bun>, the user's Bun folder and each PATH
// folder that names an existing file.
std::optional<std::filesystem::path> find_bun();
std::optional<std::filesystem::path> find_bun_with(
    const platform::PlatformFacts& facts, const platform::EnvReader& env,
    const std::optional<std::filesystem::path>& resource_dir,
    const std::vector<std::filesystem::path>& bun_dirs);

// PATH for a child run with Bun: the user's Bun folder first, then the program's PATH.
std::string child_path_env();
std::string child_path_env_with(const platform::PlatformFacts& facts,
                                const platform::EnvReader& env,
                                const std::vector<std::filesystem::path>& bun_dirs);

// USER, else USERNAME, else "You".
std::string user_name();
std::string user_name_with(const platform::EnvReader& env);

// A search path split by the system's rules (Windows: quotes removed).
std::vector<std::string> split_search_path(const platform::PlatformFacts& facts,
                                           std::string_view text);
// The folders joined by the system's rules; fails when a folder can't be written in it.
std::optional<std::string> join_search_path(const platform::PlatformFacts& facts,
                                            const std::vector<std::string>& folders);

}  // namespace mirl
