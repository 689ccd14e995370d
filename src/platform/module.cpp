#include "platform/module.hpp"

#include <dlfcn.h>

#include <system_error>

namespace mirl::platform {

std::filesystem::path program_folder() {
  std::error_code error;
  auto file = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return file.parent_path();
}

std::expected<void*, std::string> module_entry(std::string_view file_name, const char* entry,
                                               const std::filesystem::path& folder) {
  const auto path = (folder.empty() ? program_folder() : folder) / file_name;
  // Once loaded, a module is never closed: its code may still be on some thread's stack.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("the program's module " + path.string() +
                           " can't be loaded: " + (why ? why : "unknown error"));
  }
  ::dlerror();
  void* found = ::dlsym(handle, entry);
  if (found == nullptr) {
    return std::unexpected("the program's module " + path.string() + " has no " + entry);
  }
  return found;
}

}  // namespace mirl::platform
