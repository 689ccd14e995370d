#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mirl::platform {
namespace fs = std::filesystem;

namespace {

std::string os_error_text(int error) { return std::system_category().message(error); }

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

// Makes a finished rename survive a crash; losing it only costs the newest save.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view bytes,
                                              mode_t mode) {
  std::string temp = path.string() + ".tmp-XXXXXX";
  // mkostemp makes the copy 0600 from the start, so a credential is never readable by others.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::expected<void, std::string> written;
  if (mode != 0600 && ::fchmod(fd, mode) != 0) written = std::unexpected(os_error_text(errno));
  if (written) written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) written = std::unexpected(os_error_text(errno));
  if (written) {
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (!ec) {
      fs::path folder = path.parent_path();
      sync_folder(folder.empty() ? fs::path(".") : folder);
      return {};
    }
    written = std::unexpected(ec.message());
  }
  std::error_code ignored;
  fs::remove(temp, ignored);
  return written;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto ns = [](const timespec& time) {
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
  return stamp.modified_ns < limit && stamp.changed_ns < limit;
}

}  // namespace mirl::platform
