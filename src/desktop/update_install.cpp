#include "desktop/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>

namespace mirl {
namespace {

namespace fs = std::filesystem;

// An unpacked package this large is no program of ours; it keeps a small archive from
// filling the disk.
constexpr la_int64_t MAX_UNPACKED_SIZE = 4LL * 1024 * 1024 * 1024;

// Folders that hold more than one program; swapping them would take the others along.
constexpr std::array<std::string_view, 4> SYSTEM_FOLDERS = {"/", "/usr", "/usr/local", "/opt"};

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

// The entry's path inside the install folder, without "./" in front; empty for the folder
// itself.
std::string inner_path(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  if (name == ".") name = {};
  while (name.ends_with('/')) name.remove_suffix(1);
  return std::string(name);
}

// True when the relative path, taken from folder `from` inside the root, stays inside it.
bool stays_inside(const fs::path& from, const fs::path& relative) {
  if (relative.is_absolute()) return false;
  int depth = 0;
  for (const auto& part : from / relative) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// Looks at every entry before anything is written, so a refused package leaves no trace.
std::expected<void, std::string> check_entries(const VerifiedPackage& package,
                                               const fs::path& executable) {
  auto reader = open_package(package);
  if (!reader) return std::unexpected(reader.error());
  bool has_executable = false;
  la_int64_t total = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return std::unexpected(read_failure(reader->get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string shown = raw ? raw : "";
    const fs::path path = inner_path(shown);
    if (fs::path(shown).is_absolute())
      return std::unexpected("the package holds an absolute path: " + shown);
    if (!stays_inside({}, path))
      return std::unexpected("the package holds a path out of its folder: " + shown);
    if (const char* hard = archive_entry_hardlink(entry)) {
      if (!stays_inside({}, inner_path(hard)) || fs::path(hard).is_absolute())
        return std::unexpected("the package holds a link out of its folder: " + shown);
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
          if (path == executable) has_executable = true;
          break;
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (!target || !stays_inside(path.parent_path(), target))
            return std::unexpected("the package holds a link out of its folder: " + shown);
          break;
        }
        default:
          return std::unexpected("the package holds a special file: " + shown);
      }
    }
    total += std::max<la_int64_t>(archive_entry_size(entry), 0);
    if (total > MAX_UNPACKED_SIZE) return std::unexpected(std::string("the package is too large"));
    if (archive_read_data_skip(reader->get()) < ARCHIVE_WARN)
      return std::unexpected(read_failure(reader->get()));
  }
  if (!has_executable) return std::unexpected("the package holds no " + executable.string());
  return {};
}

std::expected<void, std::string> extract(const VerifiedPackage& package, const fs::path& into) {
  auto reader = open_package(package);
  if (!reader) return std::unexpected(reader.error());
  Writer writer(archive_write_disk_new(), &archive_write_free);
  if (!writer) return std::unexpected(std::string("out of memory"));
  // Paths are made absolute under `into` below, so the absolute-path flag can't be used;
  // check_entries has refused those already.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  auto write_failure = [&writer](const std::string& name) {
    const char* text = archive_error_string(writer.get());
    return std::unexpected("can't write " + name + ": " + (text ? text : "unknown error"));
  };
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return std::unexpected(read_failure(reader->get()));
    const std::string name = inner_path(archive_entry_pathname(entry));
    const fs::path target = name.empty() ? into : into / name;
    archive_entry_set_pathname(entry, target.c_str());
    if (const char* hard = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, (into / inner_path(hard)).c_str());
    }
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return write_failure(name);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      int read = archive_read_data_block(reader->get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read < ARCHIVE_WARN) return std::unexpected(read_failure(reader->get()));
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
        return write_failure(name);
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return write_failure(name);
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return write_failure(into.string());
  return {};
}

bool sync_path(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Everything reaches the disk before the swap, so a power loss can't leave a half-written
// program in the install folder's place.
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

std::expected<InstallTarget, std::string> install_target(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  const fs::path folder = bin.parent_path();
  const auto not_installed = std::unexpected("Mirl can't update itself: " + bin.string() +
                                             " isn't in a folder that Mirl was installed into");
  std::error_code error;
  if (bin.filename() != "bin" || !fs::is_regular_file(folder / INSTALL_MARKER, error))
    return not_installed;
  for (auto system : SYSTEM_FOLDERS) {
    if (folder == system)
      return std::unexpected("Mirl can't update itself in " + folder.string() +
                             ": other programs share that folder");
  }
  if (::access(folder.c_str(), W_OK) != 0 || ::access(folder.parent_path().c_str(), W_OK) != 0)
    return std::unexpected("Mirl can't update itself in " + folder.string() +
                           ": it can't write there");
  return InstallTarget{.folder = folder, .executable = fs::path("bin") / executable.filename()};
}

std::expected<InstallTarget, std::string> running_install() {
  std::error_code error;
  auto self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("Mirl can't find its own program file: " + error.message());
  return install_target(self);
}

std::expected<void, std::string> install_package(const VerifiedPackage& package,
                                                 const InstallTarget& target) {
  if (auto checked = check_entries(package, target.executable); !checked) return checked;

  const fs::path parent = target.folder.parent_path();
  const std::string prefix = "." + target.folder.filename().string() + ".update-";
  // A crash after an earlier swap left the old program under such a name.
  std::error_code listed;
  for (const auto& entry : fs::directory_iterator(parent, listed)) {
    if (entry.path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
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
    ::chmod(fresh.c_str(), old_folder.st_mode & 07777);
  if (auto extracted = extract(package, fresh); !extracted) return fail(extracted.error());
  struct stat program {};
  if (::lstat((fresh / target.executable).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      (program.st_mode & S_IXUSR) == 0)
    return fail("the package's " + target.executable.string() + " can't be run");
  if (auto synced = sync_tree(fresh); !synced) return fail(synced.error());

  // One atomic step: the install folder's name points at the old tree or at the new one.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.folder.c_str(), RENAME_EXCHANGE) != 0)
    return fail("can't swap in the new program: " + std::string(std::strerror(errno)));
  (void)sync_path(parent, true);

  // `fresh` now holds the old program; the running copy keeps its open files.
  std::error_code ignored;
  fs::remove_all(fresh, ignored);
  return {};
}

}  // namespace mirl
