#include "desktop/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "app/app.hpp"
#include "app/json_sax.hpp"
#include "platform/files.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

constexpr std::string_view kConfigFileName = "desktop.json";
constexpr std::string_view kMoveFileName = "move.json";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// The record nests three levels; anything far deeper is not a file the program wrote.
constexpr std::size_t kMaxNesting = 512;

// Checks what the ordinary parser lets through: a key twice in one object (it would keep
// the last), and nesting deep enough to make the second pass costly.
class StrictChecker : public AcceptingSax<Json> {
 public:
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return enter();
  }
  // A key always belongs to the innermost open object, whatever arrays enclose it.
  bool key(string_t& name) override { return keys_.back().insert(name).second; }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }

 private:
  bool enter() { return ++depth_ <= kMaxNesting; }

  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

bool read_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto found = object.find(key);
  if (found == object.end()) return true;
  if (found->is_null()) {
    out.reset();
    return true;
  }
  if (!found->is_string()) return false;
  out = found->get_ref<const std::string&>();
  return true;
}

bool read_bool(const Json& object, const char* key, bool& out) {
  auto found = object.find(key);
  if (found == object.end()) return true;
  if (!found->is_boolean()) return false;
  out = found->get<bool>();
  return true;
}

bool read_servers(const Json& object, std::vector<std::string>& out) {
  auto found = object.find("servers");
  if (found == object.end()) return true;
  if (!found->is_array()) return false;
  for (const auto& item : *found) {
    if (!item.is_string()) return false;
    out.push_back(item.get_ref<const std::string&>());
  }
  return true;
}

// Only an unsigned integer literal is a port: the parser types "-1" as signed and "5173.0"
// or "5e3" as floating point.
bool read_port(const Json& object, std::optional<std::uint16_t>& out) {
  auto found = object.find("local_port");
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_number_unsigned()) return false;
  auto value = found->get<std::uint64_t>();
  if (value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool read_companion(const Json& object, Companion& out) {
  auto found = object.find("companion");
  if (found == object.end()) return true;
  const Json& c = *found;
  if (!c.is_object()) return false;
  for (const char* key : {"on", "place", "speak", "offered"}) {
    if (!c.contains(key)) return false;
  }
  if (!c["on"].is_boolean() || !c["place"].is_string() || !c["speak"].is_boolean() ||
      !c["offered"].is_boolean()) {
    return false;
  }
  out = {c["on"].get<bool>(), c["place"].get<std::string>(), c["speak"].get<bool>(),
         c["offered"].get<bool>()};
  return true;
}

bool read_workspaces(const Json& object, std::vector<CloudWorkspace>& out) {
  auto found = object.find("cloud_workspaces");
  if (found == object.end()) return true;
  if (!found->is_array()) return false;
  for (const auto& item : *found) {
    if (!item.is_object()) return false;
    auto slug = item.find("slug");
    auto name = item.find("name");
    if (slug == item.end() || name == item.end() || !slug->is_string() || !name->is_string()) {
      return false;
    }
    out.push_back({slug->get<std::string>(), name->get<std::string>()});
  }
  return true;
}

// Whether the file holds exactly these bytes; a stat settles most cases without a read.
bool file_holds(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) != bytes.size() || ec) {
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  std::string held(bytes.size(), '\0');
  if (!in.read(held.data(), static_cast<std::streamsize>(held.size()))) return false;
  return in.peek() == std::char_traits<char>::eof() && held == bytes;
}

}  // namespace

Companion default_companion() { return Companion{}; }

bool workspaces_differ(const std::vector<CloudWorkspace>& a, const std::vector<CloudWorkspace>& b) {
  return a != b;
}

std::optional<fs::path> config_path(const App& app) {
  auto folder = app.shell().config_dir();
  if (!folder) return std::nullopt;
  return *folder / kConfigFileName;
}

std::optional<fs::path> move_file_path(const App& app) {
  auto folder = app.shell().config_dir();
  if (!folder) return std::nullopt;
  return *folder / kMoveFileName;
}

Config parse_config(std::string_view bytes) {
  // The parser would skip a byte-order mark silently, and stop at a NUL byte as if the text
  // ended there; valid JSON holds neither.
  if (bytes.starts_with(kUtf8Bom) || bytes.find('\0') != std::string_view::npos) return {};
  StrictChecker checker;
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &checker)) return {};
  Json root = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return {};

  Config config;
  if (!read_text(root, "server", config.server) || !read_servers(root, config.servers) ||
      !read_port(root, config.local_port) || !read_bool(root, "told_tray", config.told_tray) ||
      !read_bool(root, "onboarded", config.onboarded) || !read_companion(root, config.companion) ||
      !read_workspaces(root, config.cloud_workspaces) ||
      !read_text(root, "open_workspace", config.open_workspace) ||
      !read_text(root, "moving", config.moving)) {
    return {};
  }
  return config;
}

std::string serialize_config(const Config& config) {
  nlohmann::ordered_json out;
  out["server"] = config.server ? nlohmann::ordered_json(*config.server) : nullptr;
  if (!config.servers.empty()) out["servers"] = config.servers;
  if (config.local_port) out["local_port"] = *config.local_port;
  if (config.told_tray) out["told_tray"] = true;
  if (config.onboarded) out["onboarded"] = true;
  out["companion"] = {{"on", config.companion.on},
                      {"place", config.companion.place},
                      {"speak", config.companion.speak},
                      {"offered", config.companion.offered}};
  if (!config.cloud_workspaces.empty()) {
    auto& list = out["cloud_workspaces"] = nlohmann::ordered_json::array();
    for (const auto& workspace : config.cloud_workspaces) {
      list.push_back({{"slug", workspace.slug}, {"name", workspace.name}});
    }
  }
  if (config.open_workspace) out["open_workspace"] = *config.open_workspace;
  if (config.moving) out["moving"] = *config.moving;
  // Replacing invalid UTF-8 keeps a bad text from making the save throw.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Config load_config_from(const fs::path& config_file) {
  std::error_code ec;
  // A folder, a pipe or an oversized file in its place reads as the defaults.
  if (!fs::is_regular_file(config_file, ec)) return {};
  auto bytes = platform::read_file_within(config_file, kConfigFileLimit);
  return bytes ? parse_config(*bytes) : Config{};
}

std::expected<void, std::string> save_config_to(const fs::path& config_file, const Config& config,
                                                SaveMode mode) {
  fs::path folder = config_file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  const std::string bytes = serialize_config(config);
  // Rewriting the same bytes would change nothing but cost two flushes to the disk.
  if (mode == SaveMode::when_changed && file_holds(config_file, bytes)) return {};

  // Written beside the file and renamed over it, so a reader never sees half a record.
  return platform::replace_file(config_file, bytes);
}

void remove_stale_saves_in(const fs::path& config_folder) {
  platform::remove_stale_copies(config_folder / kConfigFileName);
  platform::remove_stale_copies(config_folder / kMoveFileName);
}

void clear_moving_at(const fs::path& config_file, const fs::path& move_file) {
  std::error_code ignored;
  fs::remove(move_file, ignored);
  Config config = load_config_from(config_file);
  if (!config.moving) return;
  config.moving.reset();
  (void)save_config_to(config_file, config);
}

Config load_config(const App& app) {
  auto path = config_path(app);
  return path ? load_config_from(*path) : Config{};
}

std::expected<void, std::string> save_config(const App& app, const Config& config, SaveMode mode) {
  auto path = config_path(app);
  if (!path) return std::unexpected("No config folder");
  return save_config_to(*path, config, mode);
}

void clear_moving(const App& app) {
  auto folder = app.shell().config_dir();
  if (folder) clear_moving_at(*folder / kConfigFileName, *folder / "move.json");
}

void remove_stale_saves(const App& app) {
  if (auto folder = app.shell().config_dir()) remove_stale_saves_in(*folder);
}

}  // namespace mirl
