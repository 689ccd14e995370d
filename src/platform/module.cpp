#include "platform/module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/system.hpp"

namespace mirl::platform {
namespace {

// A module's headers and notes take a few hundred bytes; a file asking for more isn't one.
constexpr std::size_t MAX_PROGRAM_HEADERS = 64;
constexpr std::size_t MAX_NOTES_SIZE = 64 * 1024;
constexpr unsigned char NATIVE_DATA =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Reads exactly `size` bytes at `offset`: false when the file ends first.
std::expected<bool, int> read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
  constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > max_offset || size > max_offset - offset) return false;
  auto* bytes = static_cast<unsigned char*>(into);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

// What the file of a module says of itself.
struct ModuleFile {
  // Its headers are readable and it holds every byte that they say is loaded: a file cut short
  // would be mapped past its end, and the first touch there kills the process with a bus error.
  bool whole = false;
  // Its GNU build id in hex; empty when it carries none.
  std::string build_id;
};

// Whether [offset, offset + size) lies inside a file of `file_size` bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// Reads the ELF file open at `fd`: not whole when it isn't an ELF file of this computer's
// kind, its headers don't fit in it, or a loaded segment reaches past its end.
std::expected<ModuleFile, int> read_module(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  Elf64_Ehdr header;
  auto read = read_at(fd, &header, sizeof header, 0);
  if (!read) return std::unexpected(read.error());
  if (!*read || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != NATIVE_DATA ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > MAX_PROGRAM_HEADERS ||
      !inside(header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr), file_size)) {
    return ModuleFile{};
  }
  // With more sections than the field holds, the first section header carries the count; one
  // header is there in any case.
  if (header.e_shoff != 0 &&
      (header.e_shentsize != sizeof(Elf64_Shdr) ||
       !inside(header.e_shoff, std::max<std::uint64_t>(header.e_shnum, 1) * sizeof(Elf64_Shdr),
               file_size))) {
    return ModuleFile{};
  }
  std::array<Elf64_Phdr, MAX_PROGRAM_HEADERS> segments;
  read = read_at(fd, segments.data(), header.e_phnum * sizeof(Elf64_Phdr), header.e_phoff);
  if (!read) return std::unexpected(read.error());
  if (!*read) return ModuleFile{};
  const auto program_headers = std::span(segments).first(header.e_phnum);
  for (const Elf64_Phdr& segment : program_headers) {
    if (segment.p_type == PT_LOAD && !inside(segment.p_offset, segment.p_filesz, file_size))
      return ModuleFile{};
  }

  ModuleFile module{.whole = true};
  std::vector<unsigned char> notes;
  for (const Elf64_Phdr& segment : program_headers) {
    if (segment.p_type != PT_NOTE || segment.p_filesz > MAX_NOTES_SIZE) continue;
    notes.resize(segment.p_filesz);
    read = read_at(fd, notes.data(), notes.size(), segment.p_offset);
    if (!read) return std::unexpected(read.error());
    if (!*read) return ModuleFile{};
    const std::size_t align = segment.p_align == 8 ? 8 : 4;
    const auto padded = [align](std::size_t size) { return (size + align - 1) & ~(align - 1); };
    for (std::size_t at = 0; at <= notes.size() && notes.size() - at >= sizeof(Elf64_Nhdr);) {
      Elf64_Nhdr note;
      std::memcpy(&note, notes.data() + at, sizeof note);
      const std::size_t name_at = at + sizeof note;
      const std::size_t desc_at = name_at + padded(note.n_namesz);
      if (desc_at > notes.size() || notes.size() - desc_at < note.n_descsz) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_descsz > 0 &&
          note.n_namesz == sizeof ELF_NOTE_GNU &&
          std::memcmp(notes.data() + name_at, ELF_NOTE_GNU, sizeof ELF_NOTE_GNU) == 0) {
        module.build_id = hex(std::span(notes).subspan(desc_at, note.n_descsz));
        return module;
      }
      at = desc_at + padded(note.n_descsz);
    }
  }
  return module;
}

// A module opened at start. The loader knows a module loaded from it by the name
// /proc/self/fd/N and hands that module to any later load of the same name, so once loaded
// the descriptor is never closed: its number must not come to name another file.
struct OpenedModule {
  std::string file_name;
  std::string build_id;
  std::filesystem::path path;  // where it was opened, for the texts
  int fd = -1;
  int open_error = 0;
  std::atomic<void*> handle{nullptr};

  OpenedModule() = default;
  OpenedModule(const OpenedModule&) = delete;
  OpenedModule& operator=(const OpenedModule&) = delete;
  ~OpenedModule() {
    if (fd >= 0 && handle.load() == nullptr) ::close(fd);
  }
};

std::mutex modules_lock;
std::vector<std::shared_ptr<OpenedModule>> opened_modules;

std::shared_ptr<OpenedModule> opened_module(std::string_view file_name) {
  std::lock_guard lock(modules_lock);
  for (const auto& module : opened_modules) {
    if (module->file_name == file_name) return module;
  }
  return nullptr;
}

std::string module_text(const std::filesystem::path& path, std::string_view what) {
  return "the program's module " + path.string() + " " + std::string(what);
}

std::string damaged_text(const std::filesystem::path& path) {
  return module_text(path, "is damaged; reinstall Mirl");
}

std::expected<void*, std::string> load_failure(const std::filesystem::path& path) {
  const char* why = ::dlerror();
  return std::unexpected(module_text(path, "can't be loaded: ") + (why ? why : "unknown error"));
}

std::expected<void*, std::string> entry_of(void* handle, const std::filesystem::path& path,
                                           const char* entry) {
  ::dlerror();
  void* found = ::dlsym(handle, entry);
  if (found == nullptr) return std::unexpected(module_text(path, "has no ") + entry);
  return found;
}

std::expected<void*, std::string> load_opened(OpenedModule& module) {
  if (void* handle = module.handle.load(std::memory_order_acquire)) return handle;
  if (module.fd < 0) {
    return std::unexpected(module_text(module.path, "couldn't be opened when Mirl started: ") +
                           os_error_text(module.open_error));
  }
  auto file = read_module(module.fd);
  if (!file) {
    return std::unexpected(module_text(module.path, "can't be read: ") +
                           os_error_text(file.error()));
  }
  if (!file->whole) return std::unexpected(damaged_text(module.path));
  if (file->build_id != module.build_id) {
    return std::unexpected(
        module_text(module.path, "is of another build than this program; restart Mirl"));
  }
  // The open file itself, wherever its name has gone since. First loads at once get one
  // module: the loader finds the second by its name.
  const std::string name = "/proc/self/fd/" + std::to_string(module.fd);
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return load_failure(module.path);
  module.handle.store(handle, std::memory_order_release);
  return handle;
}

}  // namespace

std::filesystem::path program_folder() {
  std::error_code error;
  auto file = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return file.parent_path();
}

void open_program_modules(std::span<const ModuleBuild> builds,
                          const std::filesystem::path& folder) {
  const auto from = folder.empty() ? program_folder() : folder;
  std::vector<std::shared_ptr<OpenedModule>> opened;
  for (const ModuleBuild& build : builds) {
    auto module = std::make_shared<OpenedModule>();
    module->file_name = build.file_name;
    module->build_id = build.build_id;
    module->path = from / build.file_name;
    module->fd = ::open(module->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (module->fd < 0) module->open_error = errno;
    opened.push_back(std::move(module));
  }
  {
    std::lock_guard lock(modules_lock);
    opened_modules.swap(opened);
  }
  // The earlier set closes here, each module once no load holds it any more.
}

std::expected<void*, std::string> module_entry(std::string_view file_name, const char* entry,
                                               const std::filesystem::path& folder) {
  if (folder.empty()) {
    if (auto module = opened_module(file_name)) {
      auto handle = load_opened(*module);
      if (!handle) return std::unexpected(handle.error());
      return entry_of(*handle, module->path, entry);
    }
  }
  const auto path = (folder.empty() ? program_folder() : folder) / file_name;
  // A file that can't be opened is left to the loader, which says why.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    auto file = read_module(fd);
    ::close(fd);
    if (!file)
      return std::unexpected(module_text(path, "can't be read: ") + os_error_text(file.error()));
    if (!file->whole) return std::unexpected(damaged_text(path));
  }
  // Once loaded, a module is never closed: its code may still be on some thread's stack.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return load_failure(path);
  return entry_of(handle, path, entry);
}

}  // namespace mirl::platform
