#include "desktop/update_place.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/child_process.hpp"
#include "platform/module.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;

// Prefixes whose software the system's package manager or administrator keeps; a copy there
// is updated their way.
constexpr std::array<std::string_view, 4> SYSTEM_FOLDERS = {"/", "/usr", "/usr/local", "/opt"};

// Whether `name` is that of a folder an install of `folder` unpacked into: the prefix, then
// what mkdtemp puts in place of "XXXXXX".
bool install_folder_name(std::string_view name, const fs::path& folder) {
  const std::string prefix = update_folder_prefix(folder);
  if (!name.starts_with(prefix)) return false;
  const std::string_view suffix = name.substr(prefix.size());
  return suffix.size() == 6 && std::ranges::all_of(suffix, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

std::expected<InstallTarget, std::string> install_target(const fs::path& executable) {
  std::error_code error;
  fs::path program = fs::canonical(executable, error);
  if (error) program = executable;
  const fs::path folder = program.parent_path();
  const auto not_installed = std::unexpected("Mirl can't update itself: " + folder.string() +
                                             " isn't a folder that Mirl was installed into");
  if (folder.filename() != PROGRAM_FOLDER || !fs::is_regular_file(folder / INSTALL_MARKER, error))
    return not_installed;
  const fs::path prefix = folder.parent_path().parent_path();
  for (auto system : SYSTEM_FOLDERS) {
    if (prefix == system)
      return std::unexpected("Mirl can't update itself in " + folder.string() +
                             ": the system's software is managed there");
  }
  if (::access(folder.c_str(), W_OK) != 0 || ::access(folder.parent_path().c_str(), W_OK) != 0)
    return std::unexpected("Mirl can't update itself in " + folder.string() +
                           ": it can't write there");
  InstallTarget target{.folder = folder, .executable = program.filename()};
  for (const auto& build : platform::program_module_builds())
    target.modules.emplace_back(build.file_name);
  auto id = file_id(program);
  if (!id) return std::unexpected(replaced_program_text(target));
  target.program = *id;
  return target;
}

std::expected<RunningProgram, std::string> running_program() {
  std::error_code error;
  auto shown = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("Mirl can't find its own program file: " + error.message());
  // The running image, wherever its name has gone: /proc shows a removed file's last name.
  auto image = file_id("/proc/self/exe");
  if (!image) return std::unexpected("Mirl can't find its own program file");
  constexpr std::string_view removed = " (deleted)";
  std::string name = shown.string();
  if (name.ends_with(removed)) shown = name.substr(0, name.size() - removed.size());
  // An install swaps the program's folder with the one it unpacked into, so the old program
  // is found under that one's name until it is removed.
  const fs::path folder = shown.parent_path();
  const fs::path installed = folder.parent_path() / PROGRAM_FOLDER;
  if (install_folder_name(folder.filename().string(), installed))
    shown = installed / shown.filename();
  return RunningProgram{.file = shown, .image = *image};
}

std::optional<fs::path> program_replacing_this() {
  auto running = running_program();
  if (!running) return std::nullopt;
  auto there = file_id(running->file);
  std::error_code error;
  if (!there || *there == running->image || !fs::is_regular_file(running->file, error) ||
      ::access(running->file.c_str(), X_OK) != 0)
    return std::nullopt;
  return running->file;
}

std::expected<InstallTarget, std::string> running_install() {
  auto running = running_program();
  if (!running) return std::unexpected(running.error());
  auto target = install_target(running->file);
  // An install swapped in another program, or a package manager or a newer install put one in
  // its place: an update would go over what they installed.
  if (target && target->program != running->image)
    return std::unexpected(replaced_program_text(*target));
  return target;
}

void remove_abandoned_installs(const InstallTarget& target) {
  // While another copy of this install (another user's, another session's) installs, the
  // folder it unpacks into looks just like an abandoned one.
  auto lock = try_lock_updates(target.folder);
  if (!lock) return;
  // Let go however the look ends: a lock kept would fail this copy's own install later.
  const platform::UniqueFd held(*lock);
  // A folder that can't be read to the end is cleaned as far as it was read: the next start
  // tries again.
  std::error_code listed;
  for (fs::directory_iterator it(target.folder.parent_path(), listed), end; !listed && it != end;
       it.increment(listed)) {
    std::error_code ignored;
    if (install_folder_name(it->path().filename().string(), target.folder) &&
        fs::is_directory(it->symlink_status(ignored)))
      fs::remove_all(it->path(), ignored);
  }
}

}  // namespace mirl
