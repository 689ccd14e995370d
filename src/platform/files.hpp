#pragma once
// Replacing a file whole, so that a reader never meets half of it.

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

}  // namespace mirl::platform
