#pragma once
// Replacing a file whole, so that a reader never meets half of it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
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

// The whole replacement at once, for bytes already in memory.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode = 0600);

}  // namespace mirl::platform
