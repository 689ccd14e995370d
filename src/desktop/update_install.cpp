#include "desktop/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/child_process.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;

// An unpacked package this large is no program of ours; it keeps a small archive from
// filling the disk.
constexpr la_int64_t MAX_UNPACKED_SIZE = 4LL * 1024 * 1024 * 1024;

constexpr std::string_view UNREADABLE_NAME_TEXT = "the package holds a name that can't be read";

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::expected<Reader, std::string> open_package(const VerifiedPackage& package) {
  Reader reader(archive_read_new(), &archive_read_free);
  if (!reader) return std::unexpected(std::string("out of memory"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_format_tar(reader.get());
  auto bytes = package.bytes();
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected("the package isn't a tar archive: " +
                           std::string(archive_error_string(reader.get())));
  return reader;
}

std::string read_failure(archive* reader) {
  const char* text = archive_error_string(reader);
  return "the package can't be read: " + std::string(text ? text : "unknown error");
}

// The entry's path inside the program folder, without "./" in front; empty for the folder
// itself.
std::string inner_path(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  if (name == ".") name = {};
  while (name.ends_with('/')) name.remove_suffix(1);
  return std::string(name);
}

using Parts = std::vector<std::string>;

// The path's names, or none when it is absolute or climbs with "..": the extraction refuses
// those, so they are refused before anything is written.
std::optional<Parts> parts_of(const fs::path& path) {
  if (path.is_absolute()) return std::nullopt;
  Parts parts;
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
    if (part != "." && !part.empty()) parts.push_back(part.string());
  }
  return parts;
}

std::string joined(const Parts& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
  return path;
}

// The package's symbolic links: path in the folder to target.
using Links = std::map<std::string, std::string, std::less<>>;

// More links in one lookup than the kernel follows is a loop.
constexpr int MAX_LINK_HOPS = 40;

// Follows `target` from folder `at` through the package's own links, as the system will once
// the package is written (the new folder holds nothing else); false when that leaves the
// folder or goes round in a loop. `at` ends where the target leads.
bool resolves_inside(const Links& links, Parts& at, const fs::path& target, int& hops) {
  if (target.is_absolute()) return false;
  for (const auto& part : target) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(part.string());
    auto link = links.find(joined(at, at.size()));
    if (link == links.end()) continue;
    at.pop_back();
    if (++hops > MAX_LINK_HOPS || !resolves_inside(links, at, link->second, hops)) return false;
  }
  return true;
}

// True when a folder on the way to the path is one of the package's links: writing there
// would write wherever the link leads.
bool passes_through_link(const Links& links, const Parts& parts) {
  for (std::size_t count = 1; count < parts.size(); ++count) {
    if (links.contains(joined(parts, count))) return true;
  }
  return false;
}

// What the package writes is the program's alone: no setuid, setgid or sticky bit, nothing
// that others may change, and folders its owner can always enter, fill and empty.
mode_t clamped_mode(mode_t mode, bool folder) {
  mode &= 0775;
  return folder ? mode | 0700 : mode;
}

// A file as the unpacked folder will hold it: every hard link to it shares it.
struct Node {
  mode_t type = 0;  // S_IFREG and the like; none for a hard link to nothing written before
  mode_t mode = 0;  // as written, clamped
};
// By path in the folder; a path written twice holds what came last.
using Nodes = std::map<std::string, std::shared_ptr<const Node>, std::less<>>;

// The marker is read up to this size; the list of files it names is far shorter.
constexpr std::size_t MARKER_LIMIT = 16 * 1024;
constexpr std::string_view NEEDS_WORD = "needs ";

// The files the marker names as ones the program it comes with runs with, one "needs <name>"
// line each; none in a marker written before it named them.
std::expected<std::vector<std::string>, std::string> needed_by_marker(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.starts_with(NEEDS_WORD)) continue;
    line.remove_prefix(NEEDS_WORD.size());
    const bool plain = !line.empty() && line != "." && line != ".." && line.size() <= NAME_MAX &&
                       std::ranges::none_of(line, [](char c) {
                         return c == '/' || static_cast<unsigned char>(c) < 0x20;
                       });
    if (!plain)
      return std::unexpected("the package's " + std::string(INSTALL_MARKER) +
                             " names a file outside its folder");
    names.emplace_back(line);
  }
  return names;
}

// Whether the program the package installs has every file it runs with, each in a form it can
// use: a file of its own, not a link to another, the executable and the keeper runnable and
// the modules readable by their owner. Without the keeper it can't start a child; without a
// module whatever needs it fails; without the marker it could never be updated again. The
// files are those its marker names, so a later version may add, rename or drop a module; a
// marker that names none stands for this build's.
std::expected<void, std::string> check_needed(const Nodes& at, const InstallTarget& target,
                                              const std::vector<std::string>& listed) {
  struct Needed {
    std::string name;
    mode_t permission;
    std::string_view cannot;
  };
  std::vector<Needed> needed = {{target.executable.string(), S_IXUSR, "can't be run"},
                                {std::string(INSTALL_MARKER), 0, ""}};
  std::vector<std::string> files = listed;
  if (files.empty()) {
    files.emplace_back(platform::KEEPER_NAME);
    files.insert(files.end(), target.modules.begin(), target.modules.end());
  }
  for (auto& name : files) {
    const bool runs = name == platform::KEEPER_NAME;
    needed.push_back({std::move(name), static_cast<mode_t>(runs ? S_IXUSR : S_IRUSR),
                      runs ? "can't be run" : "can't be read"});
  }
  // The first needed name of each file: a second one on the same file is a link to it.
  std::map<const Node*, std::string> named;
  for (const auto& file : needed) {
    auto found = at.find(file.name);
    if (found == at.end()) return std::unexpected("the package lacks " + file.name);
    const Node& node = *found->second;
    const std::string its = "the package's " + file.name;
    if (node.type == S_IFLNK) return std::unexpected(its + " is a link");
    if (node.type != S_IFREG) return std::unexpected(its + " isn't a file");
    if (auto [first, fresh] = named.try_emplace(&node, file.name); !fresh)
      return std::unexpected(its + " is the same file as its " + first->second);
    if ((node.mode & file.permission) != file.permission)
      return std::unexpected(its + " " + std::string(file.cannot));
  }
  return {};
}

// Looks at every entry before anything is written, so a refused package leaves no trace.
std::expected<void, std::string> check_entries(const VerifiedPackage& package,
                                               const InstallTarget& target) {
  auto reader = open_package(package);
  if (!reader) return std::unexpected(reader.error());
  struct Placed {
    std::string shown;
    Parts parts;
    std::optional<Parts> hard_link;
  };
  std::vector<Placed> placed;
  Links links;
  Nodes nodes;
  std::string marker;
  la_int64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return std::unexpected(read_failure(reader->get()));
    // A name the reader couldn't convert comes null, or as raw bytes with a warning: neither
    // says for sure where the entry would land.
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr || (status == ARCHIVE_WARN && !archive_entry_pathname_utf8(entry)) ||
        (!archive_entry_hardlink(entry) && archive_entry_hardlink_utf8(entry)))
      return std::unexpected(std::string(UNREADABLE_NAME_TEXT));
    const std::string shown = raw;
    if (fs::path(shown).is_absolute())
      return std::unexpected("the package holds an absolute path: " + shown);
    auto parts = parts_of(inner_path(shown));
    if (!parts) return std::unexpected("the package holds a path out of its folder: " + shown);
    Placed here{shown, *parts, std::nullopt};
    const std::string placed_at = joined(*parts, parts->size());
    if (const char* hard = archive_entry_hardlink(entry)) {
      here.hard_link = parts_of(inner_path(hard));
      if (!here.hard_link || here.hard_link->empty() || parts->empty())
        return std::unexpected("the package holds a link out of its folder: " + shown);
      auto same = nodes.find(joined(*here.hard_link, here.hard_link->size()));
      nodes[placed_at] = same != nodes.end() ? same->second : std::make_shared<const Node>();
    } else {
      const auto type = archive_entry_filetype(entry);
      switch (type) {
        case AE_IFREG:
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* link_target = archive_entry_symlink(entry);
          if (!link_target || parts->empty())
            return std::unexpected("the package holds a link out of its folder: " + shown);
          links[placed_at] = link_target;
          break;
        }
        default:
          return std::unexpected("the package holds a special file: " + shown);
      }
      if (!parts->empty())
        nodes[placed_at] = std::make_shared<const Node>(
            Node{.type = type, .mode = clamped_mode(archive_entry_perm(entry), type == AE_IFDIR)});
      if (type == AE_IFREG && placed_at == INSTALL_MARKER) {
        marker.resize(MARKER_LIMIT);
        const la_ssize_t got = archive_read_data(reader->get(), marker.data(), marker.size());
        if (got < 0) return std::unexpected(read_failure(reader->get()));
        marker.resize(static_cast<std::size_t>(got));
      }
    }
    placed.push_back(std::move(here));
    total += std::max<la_int64_t>(archive_entry_size(entry), 0);
    if (total > MAX_UNPACKED_SIZE) return std::unexpected(std::string("the package is too large"));
    if (archive_read_data_skip(reader->get()) < ARCHIVE_WARN)
      return std::unexpected(read_failure(reader->get()));
  }

  // A hard link to a symbolic link is that link again, its target read from its new place.
  for (const auto& here : placed) {
    if (!here.hard_link) continue;
    auto target = links.find(joined(*here.hard_link, here.hard_link->size()));
    if (target != links.end()) links[joined(here.parts, here.parts.size())] = target->second;
  }
  // Links are judged once all are known: one written later can redirect an earlier one's
  // target ("a/up -> .." makes "out -> a/up/.." leave the folder).
  for (const auto& here : placed) {
    if (passes_through_link(links, here.parts) ||
        (here.hard_link && passes_through_link(links, *here.hard_link)))
      return std::unexpected("the package holds a path through a link: " + here.shown);
    auto link =
        here.parts.empty() ? links.end() : links.find(joined(here.parts, here.parts.size()));
    if (link == links.end()) continue;
    Parts at(here.parts.begin(), here.parts.end() - 1);
    int hops = 0;
    if (!resolves_inside(links, at, link->second, hops))
      return std::unexpected("the package holds a link out of its folder: " + here.shown);
  }
  auto listed = needed_by_marker(marker);
  if (!listed) return std::unexpected(listed.error());
  return check_needed(nodes, target, *listed);
}

// What an entry must have left in the new folder, as the package holds it: its kind, its mode
// as written, the size of a regular file, the target of a symbolic link, and for a hard link
// the path whose file it shares.
struct Written {
  mode_t type = 0;
  mode_t mode = 0;
  la_int64_t size = -1;
  std::string link;
  std::optional<std::string> same_file_as;
};
// By path in the folder; a path written twice holds what came last.
using Unpacked = std::map<std::string, Written, std::less<>>;

// Whether the new folder holds every entry as the package holds it: nothing else may have
// removed or changed any of it since it was written.
std::expected<void, std::string> check_unpacked(const fs::path& root, const Unpacked& unpacked) {
  const auto not_as_packed = [](const std::string& name) {
    return std::unexpected("the unpacked program's " + name + " isn't as the package holds it");
  };
  for (const auto& [name, placed] : unpacked) {
    struct stat found {};
    if (::lstat((root / name).c_str(), &found) != 0) {
      if (errno == ENOENT) return std::unexpected("the unpacked program lacks " + name);
      return std::unexpected("can't read the unpacked " + name + ": " + std::strerror(errno));
    }
    if (placed.same_file_as) {
      struct stat other {};
      if (::lstat((root / *placed.same_file_as).c_str(), &other) != 0 ||
          other.st_dev != found.st_dev || other.st_ino != found.st_ino)
        return not_as_packed(name);
      continue;
    }
    if ((found.st_mode & S_IFMT) != placed.type) return not_as_packed(name);
    if (placed.type == S_IFLNK) {
      std::error_code error;
      if (fs::read_symlink(root / name, error) != fs::path(placed.link) || error)
        return not_as_packed(name);
      continue;
    }
    if ((found.st_mode & 07777) != placed.mode) return not_as_packed(name);
    if (placed.type == S_IFREG && placed.size >= 0 && found.st_size != placed.size)
      return not_as_packed(name);
  }
  return {};
}

// Whether the regular file the entry wrote has all of its bytes.
bool written_whole(const fs::path& path, la_int64_t size) {
  struct stat written {};
  return ::lstat(path.c_str(), &written) == 0 && written.st_size == size;
}

std::expected<Unpacked, std::string> extract(const VerifiedPackage& package, const fs::path& into) {
  auto reader = open_package(package);
  if (!reader) return std::unexpected(reader.error());
  Writer writer(archive_write_disk_new(), &archive_write_free);
  if (!writer) return std::unexpected(std::string("out of memory"));
  // Paths are made absolute under `into` below, so the absolute-path flag can't be used;
  // check_entries has refused those already.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  // The disk writer answers a failed write (a full disk) with a mere warning and goes on, so
  // anything short of success fails the install: a half-written program must never be swapped in.
  auto write_failure = [&writer](const std::string& name) {
    const int error = archive_errno(writer.get());
    const char* text = archive_error_string(writer.get());
    std::string why = error > 0 ? std::strerror(error) : text ? text : "unknown error";
    return std::unexpected("can't write " + name + ": " + why);
  };
  Unpacked unpacked;
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return std::unexpected(read_failure(reader->get()));
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return std::unexpected(std::string(UNREADABLE_NAME_TEXT));
    const std::string name = inner_path(raw);
    // The folder itself keeps the mode install_package gave it.
    if (name.empty()) {
      if (archive_read_data_skip(reader->get()) < ARCHIVE_WARN)
        return std::unexpected(read_failure(reader->get()));
      continue;
    }
    const fs::path path = into / name;
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_perm(
        entry, clamped_mode(archive_entry_perm(entry), archive_entry_filetype(entry) == AE_IFDIR));
    const char* hard = archive_entry_hardlink(entry);
    const std::optional<std::string> same_file_as =
        hard ? std::optional(inner_path(hard)) : std::nullopt;
    if (hard) archive_entry_set_hardlink(entry, (into / *same_file_as).c_str());
    const bool regular = !hard && archive_entry_filetype(entry) == AE_IFREG;
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    Written placed{.type = archive_entry_filetype(entry),
                   .mode = archive_entry_perm(entry),
                   .same_file_as = same_file_as};
    if (!hard && placed.type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      placed.link = target ? target : "";
    } else if (regular) {
      placed.size = size;
    }
    unpacked.insert_or_assign(name, std::move(placed));
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return write_failure(name);
    const void* block = nullptr;
    size_t block_size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int read = archive_read_data_block(reader->get(), &block, &block_size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read < ARCHIVE_WARN) return std::unexpected(read_failure(reader->get()));
      if (archive_write_data_block(writer.get(), block, block_size, offset) != ARCHIVE_OK)
        return write_failure(name);
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return write_failure(name);
    if (regular && size >= 0 && !written_whole(path, size))
      return std::unexpected("can't write " + name + ": it came out shorter than in the package");
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return write_failure(into.string());
  return unpacked;
}

bool sync_path(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Everything reaches the disk before the swap, so a power loss can't leave a half-written
// program in the program folder's place.
std::expected<void, std::string> sync_tree(const fs::path& root) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    auto status = it->symlink_status(error);
    if (error) break;
    if (fs::is_symlink(status)) continue;
    if (!sync_path(it->path(), fs::is_directory(status)))
      return std::unexpected("can't write " + it->path().string() + ": " + std::strerror(errno));
  }
  if (error) return std::unexpected("can't write " + root.string() + ": " + error.message());
  if (!sync_path(root, true))
    return std::unexpected("can't write " + root.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> install_package(const VerifiedPackage& package,
                                                 const InstallTarget& target) {
  return install_package(package, target, {});
}

std::expected<void, std::string> install_package(const VerifiedPackage& package,
                                                 const InstallTarget& target,
                                                 const UnpackedHook& unpacked_hook) {
  return install_package(package, target, unpacked_hook, {});
}

std::expected<void, std::string> install_package(const VerifiedPackage& package,
                                                 const InstallTarget& target,
                                                 const UnpackedHook& unpacked_hook,
                                                 const SwappedHook& swapped_hook) {
  if (auto checked = check_entries(package, target); !checked) return checked;

  // Held until the end: another copy's start-up clean-up would take the new folder for one an
  // install abandoned. Never waited for: the main thread runs this.
  auto lock = try_lock_updates(target.folder);
  if (!lock) {
    if (lock.error() == EWOULDBLOCK)
      return std::unexpected("another copy of Mirl is working on an update in " +
                             target.folder.parent_path().string());
    return std::unexpected("can't lock " + update_lock_path(target.folder).string() + ": " +
                           std::strerror(lock.error()));
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{*lock};
  // Under the lock, so no other install swaps the folder between this look and the swap.
  if (file_id(target.folder / target.executable) != target.program)
    return std::unexpected(replaced_program_text(target));

  const fs::path parent = target.folder.parent_path();
  std::string pattern = (parent / (update_folder_prefix(target.folder) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected("can't make a folder beside " + target.folder.string() + ": " +
                           std::strerror(errno));
  const fs::path fresh = pattern;
  auto fail = [&fresh](std::string text) {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    return std::unexpected(std::move(text));
  };

  struct stat old_folder {};
  if (::stat(target.folder.c_str(), &old_folder) == 0)
    ::chmod(fresh.c_str(), clamped_mode(old_folder.st_mode & 07777, true));
  auto unpacked = extract(package, fresh);
  if (!unpacked) return fail(unpacked.error());
  if (unpacked_hook) unpacked_hook(fresh);
  if (auto synced = sync_tree(fresh); !synced) return fail(synced.error());
  if (auto whole = check_unpacked(fresh, *unpacked); !whole) return fail(whole.error());

  // One atomic step: the folder's name points at the old tree or at the new one.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.folder.c_str(), RENAME_EXCHANGE) != 0)
    return fail("can't swap in the new program: " + std::string(std::strerror(errno)));
  (void)sync_path(parent, true);

  // `fresh` now holds the old program; the running copy keeps its open files.
  if (swapped_hook) swapped_hook(fresh);
  std::error_code ignored;
  fs::remove_all(fresh, ignored);
  return {};
}

}  // namespace mirl
