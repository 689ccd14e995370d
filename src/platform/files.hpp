#pragma once
// Replacing a file whole, so that a reader never meets half of it, and clearing what a
// replacement cut short left behind.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirl::platform {

// Writes the bytes to "<path>.tmp-XXXXXX" beside the file (mkostemp fills the X's), flushes
// them to the disk and renames the copy over the file; the folder must exist. The error is
// the system's text; a failed write leaves no copy behind.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode = 0600);

// Whether a name is one that replace_file gives the copy of a file of that name.
bool is_copy_name_of(std::string_view name, std::string_view file_name);

// Removes the copies that saves of the file left beside it when a crash cut them short:
// regular files named as replace_file names them, nothing else. Only while nothing saves the
// file, as a save in progress has such a copy too.
void remove_stale_copies(const std::filesystem::path& path);

}  // namespace mirl::platform
