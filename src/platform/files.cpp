/*
 * Replaces files whole through a copy beside them. FileReplacement::open makes a uniquely named
 * copy, write fills it, and commit syncs it, renames it over the target and syncs the folder.
 * discard, run by the destructor and at the end of commit, closes the copy and removes it unless
 * the rename took it. replace_file runs those three steps in order, remove_stale_copies deletes
 * copies left by the same naming, and file_stamp with stamp_settled tells whether a file has
 * stopped changing.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/system.hpp"

namespace mirl::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view COPY_INFIX = ".tmp-";
constexpr std::size_t COPY_UNIQUE_LENGTH = 6;  // the X's of mkostemp

// Makes a finished rename survive a crash; losing it only costs the newest save.
void sync_folder(const fs::path& folder) {
  // Failure is ignored here: the rename has already happened, and only its durability is lost.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<FileReplacement, std::string> FileReplacement::open(const fs::path& path,
                                                                  mode_t mode) {
  // For "settings.json" this gives "settings.json.tmp-XXXXXX"; mkostemp overwrites the six X's in
  // place in temp's buffer, so temp then holds the real name.
  std::string temp = path.string() + std::string(COPY_INFIX) + "XXXXXX";
  // mkostemp makes the copy 0600 from the start, so a credential is never readable by others.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  FileReplacement replacement(path, std::move(temp), fd);
  // The replacement is built before fchmod, so a failed fchmod still closes and removes the copy
  // through its destructor.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) return std::unexpected(os_error_text(errno));
  return replacement;
}

FileReplacement::FileReplacement(fs::path path, std::string temp, int fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) {
    std::error_code ignored;
    fs::remove(std::exchange(temp_, {}), ignored);
  }
}

std::expected<void, std::string> FileReplacement::write(std::string_view bytes) {
  // After commit or discard the descriptor is -1, so a later write reports EBADF instead of
  // writing to a reused descriptor.
  if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> FileReplacement::commit() {
  if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
  std::expected<void, std::string> done;
  if (::fsync(fd_) != 0) done = std::unexpected(os_error_text(errno));
  // The close always runs, but its error is reported only when fsync succeeded, so the first
  // failure is the one returned.
  if (::close(std::exchange(fd_, -1)) != 0 && done) done = std::unexpected(os_error_text(errno));
  if (done) {
    std::error_code ec;
    // The copy lies in the target's own folder, so this rename replaces the target in one step:
    // readers see the old file or the new one, never a part.
    fs::rename(temp_, path_, ec);
    if (ec) {
      done = std::unexpected(ec.message());
    } else {
      temp_.clear();
      fs::path folder = path_.parent_path();
      sync_folder(folder.empty() ? fs::path(".") : folder);
    }
  }
  // On failure this removes the copy; on success temp_ was cleared, so the target is left alone.
  discard();
  return done;
}

std::optional<std::string> read_file_within(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char chunk[16384];
  // The last, short chunk makes read fail but still sets gcount, so it is appended before the loop
  // ends.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    // A file of exactly limit bytes is accepted: with limit 16384 and 16384 bytes, size never
    // exceeds the limit.
    if (bytes.size() > limit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes,
                                              mode_t mode) {
  auto replacement = FileReplacement::open(path, mode);
  if (!replacement) return std::unexpected(replacement.error());
  if (auto written = replacement->write(bytes); !written) return written;
  return replacement->commit();
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto ns = [](const timespec& time) {
    // For 5 s and 250 ns this gives 5'000'000'250.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  };
  return FileStamp{.device = info.st_dev,
                   .inode = info.st_ino,
                   .size = info.st_size,
                   .modified_ns = ns(info.st_mtim),
                   .changed_ns = ns(info.st_ctim)};
}

bool stamp_settled(const FileStamp& stamp, std::chrono::system_clock::time_point taken) {
  // Covers the kernel's coarse file clock and file systems that keep whole or even seconds.
  constexpr auto MARGIN = std::chrono::seconds(3);
  const auto limit =
      std::chrono::duration_cast<std::chrono::nanoseconds>((taken - MARGIN).time_since_epoch())
          .count();
  // Both times must lie strictly before taken minus 3 s; a file written 2 s before taken is not
  // settled.
  return stamp.modified_ns < limit && stamp.changed_ns < limit;
}

bool is_copy_name_of(std::string_view name, std::string_view file_name) {
  if (!name.starts_with(file_name)) return false;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(COPY_INFIX)) return false;
  name.remove_prefix(COPY_INFIX.size());
  // For "config" the name "config.tmp-a1B2c3" matches: exactly six ASCII letters or digits after
  // the infix.
  return name.size() == COPY_UNIQUE_LENGTH && std::ranges::all_of(name, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

void remove_stale_copies(const fs::path& path) {
  const std::string file_name = path.filename().string();
  std::error_code ec;
  // The loop stops at the first error opening or advancing the folder.
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    // symlink_status does not follow links, so only regular files are removed; links and folders
    // with a matching name stay.
    if (is_copy_name_of(it->path().filename().string(), file_name) &&
        it->symlink_status(ignored).type() == fs::file_type::regular) {
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace mirl::platform
