#include "services/agent_file.hpp"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "app/locked.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"

namespace mirl {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Far beyond any file the program writes; a larger one is not ours and reads as the default.
constexpr std::size_t FILE_LIMIT = 16 * 1024 * 1024;
constexpr std::size_t MAX_NESTING = 512;

// Where an object sits, for the rule that a recognised member must not appear twice.
enum class Place { root, screen, folder, other };

bool recognised(Place place, std::string_view key) {
  switch (place) {
    case Place::root:
      return key == "server" || key == "token" || key == "deviceId" || key == "folders" ||
             key == "screen";
    case Place::screen:
      return key == "on" || key == "bots";
    case Place::folder:
      return key == "path" || key == "canChange";
    case Place::other:
      return false;
  }
  return false;
}

// Finds a recognised member given twice in one object, which the ordinary parser would let
// through keeping the last, and nesting too deep to parse a second time cheaply.
class DuplicateChecker : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    Place place = Place::other;
    if (frames_.empty()) {
      place = Place::root;
    } else if (frames_.back().place == Place::root && frames_.back().key == "screen") {
      place = Place::screen;
    } else if (frames_.back().is_folders_array) {
      place = Place::folder;
    }
    frames_.push_back({.place = place});
    return frames_.size() <= MAX_NESTING;
  }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    frame.key = name;
    if (!frame.keys.insert(name).second && recognised(frame.place, name)) return false;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    bool folders =
        !frames_.empty() && frames_.back().place == Place::root && frames_.back().key == "folders";
    frames_.push_back({.place = Place::other, .is_folders_array = folders});
    return frames_.size() <= MAX_NESTING;
  }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    Place place = Place::other;
    bool is_folders_array = false;
    std::string key;  // the member being read, in an object
    std::set<std::string> keys;
  };
  bool value() { return true; }
  bool leave() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

bool read_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

bool read_folders(const Json& object, std::vector<LentFolder>& out) {
  auto found = object.find("folders");
  if (found == object.end()) return true;
  if (!found->is_array()) return false;
  for (const auto& item : *found) {
    if (!item.is_object()) return false;
    auto path = item.find("path");
    auto can_change = item.find("canChange");
    if (path == item.end() || can_change == item.end() || !path->is_string() ||
        !can_change->is_boolean()) {
      return false;
    }
    out.push_back({.path = path->get<std::string>(), .can_change = can_change->get<bool>()});
  }
  return true;
}

bool read_screen(const Json& object, ScreenLend& out) {
  auto found = object.find("screen");
  if (found == object.end()) return true;
  if (!found->is_object()) return false;
  if (auto on = found->find("on"); on != found->end()) {
    if (!on->is_boolean()) return false;
    out.on = on->get<bool>();
  }
  if (auto bots = found->find("bots"); bots != found->end()) {
    if (!bots->is_array()) return false;
    for (const auto& bot : *bots) {
      if (!bot.is_string()) return false;
      out.bots.push_back(bot.get<std::string>());
    }
  }
  return true;
}

AgentFile read_agent_file(const fs::path& file) {
  auto bytes = platform::read_file_within(file, FILE_LIMIT);
  if (!bytes) return {};
  return parse_agent_file(*bytes).value_or(AgentFile{});
}

// The path for the profile folder's variable as it is now, rebuilt only when that changes.
const fs::path& current_agent_file_path() {
  thread_local std::optional<std::string> made_for;
  thread_local fs::path path;
  thread_local bool made = false;
  const std::string variable(platform::this_platform().profile_variable);
  const char* value = std::getenv(variable.c_str());
  const bool same = made && (value == nullptr ? !made_for : made_for && *made_for == value);
  if (!same) {
    path = agent_file_path();
    made_for = value == nullptr ? std::nullopt : std::optional<std::string>(value);
    made = true;
  }
  return path;
}

// The record last read, kept with the stamp the file had then: a refresh of the tray every
// second reads the file's stamp, not the file, until the file changes.
struct LastRead {
  fs::path path;
  platform::FileStamp stamp;
  AgentFile file;
};

Locked<std::optional<LastRead>>& last_read() {
  static auto* value = new Locked<std::optional<LastRead>>;  // threads may outlive statics
  return *value;
}

}  // namespace

fs::path agent_file_path() { return platform::user_profile_dir() / ".mirl" / "agent.json"; }

std::optional<AgentFile> parse_agent_file(std::string_view text) {
  // The parser would skip a byte-order mark, and stop at a NUL byte as if the text ended.
  if (text.starts_with(UTF8_BOM) || text.find('\0') != std::string_view::npos) return {};
  if (!platform::is_valid_utf8(text)) return {};
  DuplicateChecker checker;
  if (!Json::sax_parse(text.begin(), text.end(), &checker)) return {};
  Json root = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return {};
  AgentFile file;
  if (!read_text(root, "server", file.server) || !read_text(root, "token", file.token) ||
      !read_text(root, "deviceId", file.device_id) || !read_folders(root, file.folders) ||
      !read_screen(root, file.screen)) {
    return {};
  }
  return file;
}

std::string agent_file_text(const AgentFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (file.server) out["server"] = *file.server;
  if (file.token) out["token"] = *file.token;
  if (file.device_id) out["deviceId"] = *file.device_id;
  auto& folders = out["folders"] = nlohmann::ordered_json::array();
  for (const auto& folder : file.folders) {
    folders.push_back({{"path", folder.path}, {"canChange", folder.can_change}});
  }
  out["screen"] = {{"on", file.screen.on}, {"bots", file.screen.bots}};
  // Replacing invalid UTF-8 keeps a bad text from making the save throw.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AgentFile load_agent_file() {
  const fs::path& file = current_agent_file_path();
  const auto taken = std::chrono::system_clock::now();
  const auto stamp = platform::file_stamp(file);
  if (!stamp) return {};
  auto kept =
      last_read().with([&](const std::optional<LastRead>& last) -> std::optional<AgentFile> {
        if (last && last->stamp == *stamp && last->path.native() == file.native())
          return last->file;
        return std::nullopt;
      });
  if (kept) return std::move(*kept);
  AgentFile read = read_agent_file(file);
  if (platform::stamp_settled(*stamp, taken)) {
    last_read().set(LastRead{.path = file, .stamp = *stamp, .file = read});
  }
  return read;
}

std::expected<void, std::string> save_agent_file(const AgentFile& file) {
  const fs::path path = agent_file_path();
  const fs::path folder = path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  const std::string text = agent_file_text(file);
  // Written beside the file and renamed over it: the agent, reading on its own, never meets
  // half a file. It is 0600, as the credential in it asks.
  return platform::replace_file(path, text, 0600);
}

void remove_stale_agent_saves() { platform::remove_stale_copies(agent_file_path()); }

}  // namespace mirl
