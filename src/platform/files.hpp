#pragma once
// Replacing a file whole, so that a reader never meets half of it; clearing what a
// replacement cut short left behind; and telling cheaply whether a file may have changed
// since it was last read.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirl::platform {

// A file replaced whole by bytes that arrive in pieces: they go to "<path>.tmp-XXXXXX" beside
// it (mkostemp fills the X's), and commit() flushes the copy to the disk and renames it over
// the file. Until then the file stays as it was; a replacement dropped uncommitted, or whose
// commit failed, removes its copy. Errors are the system's texts.
class FileReplacement {
 public:
  // The folder must exist.
  static std::expected<FileReplacement, std::string> open(const std::filesystem::path& path,
                                                          mode_t mode = 0600);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  ~FileReplacement();

  std::expected<void, std::string> write(std::string_view bytes);
  std::expected<void, std::string> commit();

 private:
  FileReplacement(std::filesystem::path path, std::string temp, int fd);
  void discard();

  std::filesystem::path path_;
  std::string temp_;
  int fd_ = -1;
};

// A file's bytes when it can be read whole and holds at most `limit` of them.
std::optional<std::string> read_file_within(const std::filesystem::path& path, std::size_t limit);

// The whole replacement at once, for bytes already in memory.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode = 0600);

// What a write or a replacement of a file changes: which file it is, its size and times.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at path (links followed); none for anything else.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// True when every later write of the file must give it another stamp: its times lie well
// before `taken`, the moment before the stamp was read, so a write after that moment cannot
// land in the same tick of the file system's clock with the same size.
bool stamp_settled(const FileStamp& stamp, std::chrono::system_clock::time_point taken);

// Whether a name is one that replace_file gives the copy of a file of that name.
bool is_copy_name_of(std::string_view name, std::string_view file_name);

// Removes the copies that saves of the file left beside it when a crash cut them short:
// regular files named as replace_file names them, nothing else. Only while nothing saves the
// file, as a save in progress has such a copy too.
void remove_stale_copies(const std::filesystem::path& path);

}  // namespace mirl::platform
