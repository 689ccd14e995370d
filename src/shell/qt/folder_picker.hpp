#pragma once
// The folder picker: a dialog of its own on the main thread that returns at once, so the
// event loop keeps running while the user chooses.

#include <filesystem>
#include <functional>
#include <string_view>

#include "shell/shell.hpp"

namespace mirl::qt {

void show_folder_picker(std::string_view title, const std::filesystem::path& start,
                        std::function<void(Shell::FolderAnswer)> done);

}  // namespace mirl::qt
