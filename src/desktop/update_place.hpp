#pragma once
// Where an update may be installed: the program's own folder as the install rules made it, and
// what an interrupted install left beside it. Plain file checks: deciding this needs none of the
// update module's libraries.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirl {

// The name the install rules give the program's own folder (under <prefix>/lib).
inline constexpr std::string_view PROGRAM_FOLDER = "mirl-desktop";
// Marks a folder written by the program's own install rules as one it may replace.
inline constexpr std::string_view INSTALL_MARKER = "installed";

// What stays the same of a file while it is the same file, whatever its name.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// Of the file at `path`, links followed; none when it can't be looked at.
inline std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{.device = info.st_dev, .inode = info.st_ino};
}

// The program's folder and the executable inside it, relative to the folder, and the
// executable's file as it was found: an update may replace the folder only while that file is
// still there, so a copy never installs its download over a folder that changed since.
struct InstallTarget {
  std::filesystem::path folder;
  std::filesystem::path executable;
  FileId program;
  // The file names of the modules the program loads from its folder: a package without one
  // installs a program that fails whatever needs it.
  std::vector<std::string> modules;
};

// Why an update isn't installed over a folder whose program is no longer `target.program`.
inline std::string replaced_program_text(const InstallTarget& target) {
  return "Mirl can't update itself: its program in " + target.folder.string() +
         " was replaced since it started";
}

// The program folder of the executable at that path (its real path, links resolved): the
// folder holding it, named PROGRAM_FOLDER, holding INSTALL_MARKER, writable, its parent too,
// and not in a system prefix; with the modules of this build. The error is the user-facing
// text.
std::expected<InstallTarget, std::string> install_target(const std::filesystem::path& executable);
// Of the running program.
std::expected<InstallTarget, std::string> running_install();

// The name prefix of the folders an install unpacks into beside `folder`; mkdtemp's six
// characters follow it.
inline std::string update_folder_prefix(const std::filesystem::path& folder) {
  return "." + folder.filename().string() + ".update-";
}

// The running program: the file it was installed as (where /proc shows its image, without the
// mark of a removed file, and taken back from a folder an install swapped away, named as
// update_folder_prefix gives, to the program's folder) and the image itself.
struct RunningProgram {
  std::filesystem::path file;
  FileId image;
};
std::expected<RunningProgram, std::string> running_program();
// The program now at the running one's installed place when that is another file than the
// running image (an install swapped its folder away, or the file was replaced or removed) and
// can run; none while the running program is still in its place.
std::optional<std::filesystem::path> program_replacing_this();

// Removes the folders beside target.folder that an install killed or crashed midway left,
// exactly those of its own pattern; nothing else there is the program's. Does nothing while
// an install (of another copy of the same program) holds the update lock.
void remove_abandoned_installs(const InstallTarget& target);

// The lock file beside `folder` that an install holds for its whole run. It is the program's
// own and is never removed: a holder's file unlinked under it would let a second install lock a
// new one at the same time.
inline std::filesystem::path update_lock_path(const std::filesystem::path& folder) {
  return folder.parent_path() / ("." + folder.filename().string() + ".update.lock");
}

// Takes the update lock of `folder` without waiting: its descriptor, which close() releases, or
// the errno (EWOULDBLOCK while another holds it). Reading is all flock needs, so any user who
// may install there can take it, whoever made the file; a file this call makes is readable by
// all whatever the umask, else a second user of a shared prefix could never install there. A
// file someone else made keeps the mode they gave it.
inline std::expected<int, int> try_lock_updates(const std::filesystem::path& folder) {
  const auto path = update_lock_path(folder);
  int fd = -1;
  // A file removed between the two opens is made again; a few rounds are plenty.
  for (int round = 0; fd < 0 && round < 3; ++round) {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (::fchmod(fd, 0644) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
      }
      break;
    }
    if (errno != EEXIST) return std::unexpected(errno);
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return std::unexpected(errno);
  }
  if (fd < 0) return std::unexpected(ENOENT);
  int taken;
  while ((taken = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace mirl
