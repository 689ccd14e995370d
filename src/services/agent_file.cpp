#include "services/agent_file.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "app/locked.hpp"
#include "platform/files.hpp"
#include "platform/folder_watch.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"

namespace mirl {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

constexpr std::string_view FILE_NAME = "agent.json";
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

// Reads the file unless its stamp is the one of the last read; `stamp` is what it found.
AgentFile load_by_stamp(const fs::path& file, std::optional<platform::FileStamp>& stamp) {
  const auto taken = std::chrono::system_clock::now();
  stamp = platform::file_stamp(file);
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

// Bumped by whatever may have changed the file as this program sees it: a save of its own, a
// change that the folder's watch drained, the watch being set or lost. A record read after
// the count was taken stays the answer while the count stays.
constinit std::atomic<std::uint64_t> file_changes{0};

void note_change() { file_changes.fetch_add(1, std::memory_order_acq_rel); }

struct Watching {
  std::shared_ptr<const platform::FolderWatch> watch;  // while a watch task runs
  std::optional<fs::path> folder;                      // the folder it watches now
  int id = -1;
  // The last try to watch a folder: the next waits until the folder or the file's stamp differ,
  // so a folder that can't be watched costs one try per change, not one per read.
  std::optional<std::pair<fs::path, std::optional<platform::FileStamp>>> tried;
};

Locked<Watching>& watching() {
  static auto* value = new Locked<Watching>;
  return *value;
}

bool watches(const fs::path& folder) {
  return watching().with(
      [&](const Watching& now) { return now.folder && now.folder->native() == folder.native(); });
}

void try_watch(const fs::path& folder, const std::optional<platform::FileStamp>& stamp) {
  auto watch = watching().with([&](Watching& now) -> std::shared_ptr<const platform::FolderWatch> {
    if (!now.watch) return nullptr;
    if (now.tried && now.tried->first.native() == folder.native() && now.tried->second == stamp)
      return nullptr;
    now.tried.emplace(folder, stamp);
    return now.watch;
  });
  if (!watch) return;
  auto id = watch->add(folder);
  if (!id) return;
  int replaced = -1;
  const bool taken = watching().with([&](Watching& now) {
    if (now.watch != watch) return false;  // its task ended meanwhile
    if (now.id >= 0 && now.id != *id) replaced = now.id;
    now.folder = folder;
    now.id = *id;
    return true;
  });
  if (replaced >= 0) watch->remove(replaced);
  // Reads from here on may rely on the watch: every later change of the file is reported.
  if (taken) note_change();
}

// Reads stop relying on the watch; it is given up when its last holder lets it go. The count
// moves on under the same lock: a read that sees the folder unwatched never finds the count
// it kept a record under while it was watched.
void forget_watch(const std::shared_ptr<const platform::FolderWatch>& watch) {
  std::shared_ptr<const platform::FolderWatch> dropped;
  watching().with([&](Watching& now) {
    if (now.watch == watch) dropped = std::exchange(now, Watching{}).watch;
    note_change();
  });
}

// Whether the events may have changed the file; a folder whose watch ended is watched no more.
bool take_events(const std::vector<platform::FolderEvent>& events,
                 const platform::FolderWatch& watch) {
  using Kind = platform::FolderEvent::Kind;
  bool changed = false;
  for (const auto& event : events) {
    if (event.kind == Kind::overflow) {
      changed = true;
    } else if (event.kind == Kind::ended) {
      // Removing or renaming the folder: it may come back, or another may take its name.
      // The count moves on with the reset, as when the watch is forgotten.
      const bool ours = watching().with([&](Watching& now) {
        if (now.id != event.watch) return false;
        now.folder.reset();
        now.id = -1;
        now.tried.reset();
        note_change();
        return true;
      });
      if (ours) watch.remove(event.watch);
      changed = true;
    } else if (event.name.empty() || event.name == FILE_NAME) {
      changed = true;
    }
  }
  return changed;
}

// The record of the last read that relied on the watch, with the count it was read under.
struct Kept {
  fs::path path;
  std::shared_ptr<const AgentFile> file;
  std::uint64_t changes = 0;
};

Locked<std::optional<Kept>>& kept() {
  static auto* value = new Locked<std::optional<Kept>>;
  return *value;
}

}  // namespace

fs::path agent_file_path() { return platform::user_profile_dir() / ".mirl" / FILE_NAME; }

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
  std::optional<platform::FileStamp> stamp;
  return load_by_stamp(current_agent_file_path(), stamp);
}

std::shared_ptr<const AgentFile> watched_agent_file() {
  const fs::path& path = current_agent_file_path();
  // Taken before anything is read: a change after this moment makes the count move on.
  const std::uint64_t seen = file_changes.load(std::memory_order_acquire);
  auto hit = kept().with([&](const std::optional<Kept>& last) -> std::shared_ptr<const AgentFile> {
    if (last && last->changes == seen && last->path.native() == path.native()) return last->file;
    return nullptr;
  });
  if (hit) return hit;

  std::error_code ec;
  // A link's target may change where the folder's watch doesn't see it.
  if (!watches(path.parent_path()) || fs::is_symlink(path, ec)) {
    std::optional<platform::FileStamp> stamp;
    auto file = std::make_shared<const AgentFile>(load_by_stamp(path, stamp));
    try_watch(path.parent_path(), stamp);
    return file;
  }
  auto file = std::make_shared<const AgentFile>(read_agent_file(path));
  std::optional<Kept> fresh = Kept{.path = path, .file = file, .changes = seen};
  kept().with([&](std::optional<Kept>& last) {
    if (!last || last->changes <= seen) std::swap(last, fresh);
  });
  return file;
}

boost::asio::awaitable<void> watch_agent_file(std::stop_token stop,
                                              std::function<void()> on_change) {
  auto opened = platform::FolderWatch::open();
  if (!opened) co_return;  // reads look at the file every time
  auto watch = std::make_shared<const platform::FolderWatch>(std::move(*opened));
  auto readable = watch->readiness(co_await boost::asio::this_coro::executor);
  if (!readable) co_return;
  watching().set(Watching{.watch = watch});
  struct Forget {
    std::shared_ptr<const platform::FolderWatch> watch;
    ~Forget() { forget_watch(watch); }
  } const forget{watch};
  // At the run time's end nothing drains the watch any more, even when this frame lingers.
  std::stop_callback at_stop(stop, [watch] { forget_watch(watch); });

  const fs::path path = current_agent_file_path();
  try_watch(path.parent_path(), platform::file_stamp(path));
  while (!stop.stop_requested()) {
    auto [error] = co_await readable->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) break;
    auto events = watch->drain();
    if (!events) break;
    if (!take_events(*events, *watch)) continue;
    note_change();
    // A read that began between the change and this drain kept the record from before.
    if (on_change) on_change();
  }
}

bool agent_file_watched() { return watches(current_agent_file_path().parent_path()); }

std::expected<void, std::string> save_agent_file(const AgentFile& file) {
  const fs::path path = agent_file_path();
  const fs::path folder = path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  const std::string text = agent_file_text(file);
  // Written beside the file and renamed over it: the agent, reading on its own, never meets
  // half a file. It is 0600, as the credential in it asks.
  auto replaced = platform::replace_file(path, text, 0600);
  // Every read that starts from here on sees the save, before the folder's watch reports it.
  note_change();
  return replaced;
}

void remove_stale_agent_saves() { platform::remove_stale_copies(agent_file_path()); }

}  // namespace mirl
