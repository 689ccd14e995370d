#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace mirl::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view COPY_INFIX = ".tmp-";
constexpr std::size_t COPY_UNIQUE_LENGTH = 6;  // the X's of mkostemp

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
  std::string temp = path.string() + std::string(COPY_INFIX) + "XXXXXX";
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

bool is_copy_name_of(std::string_view name, std::string_view file_name) {
  if (!name.starts_with(file_name)) return false;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(COPY_INFIX)) return false;
  name.remove_prefix(COPY_INFIX.size());
  return name.size() == COPY_UNIQUE_LENGTH && std::ranges::all_of(name, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

void remove_stale_copies(const fs::path& path) {
  const std::string file_name = path.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (is_copy_name_of(it->path().filename().string(), file_name) &&
        it->symlink_status(ignored).type() == fs::file_type::regular) {
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace mirl::platform
