/*
 * Finds the Bun executable and builds the PATH and user name given to the children it runs.
 * find_bun_with collects candidates in order (BUN_PATH, the resource folder's bun subfolder, the
 * user's Bun folders, then each PATH entry) and returns the first one that is a regular file.
 * child_path_env_with puts the Bun folders before the program's PATH, splitting and rejoining it
 * with split_search_path and join_search_path. Each _with variant takes the platform facts and
 * environment reader as arguments, and the plain variant passes this system's.
 */
#include "services/local_bun.hpp"

#include "app/setup.hpp"
#include "platform/system.hpp"

namespace mirl {
namespace fs = std::filesystem;

namespace {

// An unset variable, or one that isn't valid UTF-8, counts as absent.
std::optional<std::string> valid_variable(const platform::EnvReader& env, std::string_view name) {
  auto value = env(name);
  if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  // With the error_code overload, a missing or unreadable path is simply not a file, and nothing
  // is thrown.
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::vector<fs::path> bun_bin_dir() { return {platform::user_profile_dir() / ".bun" / "bin"}; }

std::vector<std::string> split_search_path(const platform::PlatformFacts& facts,
                                           std::string_view text) {
  std::vector<std::string> folders;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    // Quotes toggle a quoted span only where the platform quotes entries, and separators inside
    // that span are kept. With ';' as the separator, a;"b;c";d gives a, b;c and d.
    if (facts.path_entries_quoted && c == '"') {
      quoted = !quoted;
    } else if (c == facts.path_separator && !quoted) {
      folders.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last piece is always added, so empty text gives one empty folder and a trailing separator
  // gives an empty last folder.
  folders.push_back(std::move(current));
  return folders;
}

std::optional<std::string> join_search_path(const platform::PlatformFacts& facts,
                                            const std::vector<std::string>& folders) {
  std::string joined;
  bool first = true;
  for (const auto& folder : folders) {
    if (!first) joined += facts.path_separator;
    first = false;
    // A quote can't be written in any entry, so the whole join fails.
    if (folder.find('"') != std::string::npos) return std::nullopt;
    if (folder.find(facts.path_separator) != std::string::npos) {
      if (!facts.path_entries_quoted) return std::nullopt;
      joined += '"' + folder + '"';
    } else {
      joined += folder;
    }
  }
  return joined;
}

std::optional<fs::path> find_bun_with(const platform::PlatformFacts& facts,
                                      const platform::EnvReader& env,
                                      const std::optional<fs::path>& resource_dir,
                                      const std::vector<fs::path>& bun_dirs) {
  const fs::path executable(facts.bun_executable);
  std::vector<fs::path> candidates;
  if (auto named = valid_variable(env, "BUN_PATH")) candidates.emplace_back(*named);
  if (resource_dir) candidates.push_back(*resource_dir / "bun" / executable);
  for (const auto& folder : bun_dirs) candidates.push_back(folder / executable);
  // PATH is read without the UTF-8 check that BUN_PATH gets.
  if (auto path = env("PATH")) {
    for (const auto& folder : split_search_path(facts, *path)) {
      candidates.push_back(fs::path(folder) / executable);
    }
  }
  for (const auto& candidate : candidates) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_bun() {
  return find_bun_with(platform::this_platform(), platform::environment_variable, resource_dir(),
                       bun_bin_dir());
}

std::string child_path_env_with(const platform::PlatformFacts& facts,
                                const platform::EnvReader& env,
                                const std::vector<fs::path>& bun_dirs) {
  std::string path = env("PATH").value_or(std::string(DEFAULT_SEARCH_PATH));
  std::vector<std::string> folders;
  for (const auto& folder : bun_dirs) folders.push_back(folder.string());
  for (auto& folder : split_search_path(facts, path)) folders.push_back(std::move(folder));
  // When a folder can't be joined, the child gets the original PATH without the Bun folders.
  return join_search_path(facts, folders).value_or(path);
}

std::string child_path_env() {
  return child_path_env_with(platform::this_platform(), platform::environment_variable,
                             bun_bin_dir());
}

std::string user_name_with(const platform::EnvReader& env) {
  if (auto user = valid_variable(env, "USER")) return *user;
  if (auto user = valid_variable(env, "USERNAME")) return *user;
  return "You";
}

std::string user_name() { return user_name_with(platform::environment_variable); }

}  // namespace mirl
