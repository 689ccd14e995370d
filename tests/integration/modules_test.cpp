// The program's modules: the sound adapter, the update tools and the HTTP transfers lie beside
// the program and load with their libraries on first use; the program loads none of those
// libraries itself. A running copy loads only the modules of its own build: those it opened
// at start, whatever has become of its folder since.

#include <curl/curl.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/module_backend.hpp"
#include "desktop/update_tools.hpp"
#include "fixture_server.hpp"
#include "net/http_transport.hpp"
#include "platform/module.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

// The folder the build wrote its programs and modules into, fixed when the test is compiled; tests
// that load a module "as built" pass it explicitly, while the others open copies elsewhere.
const std::filesystem::path BUILD_DIR = MIRL_BINARY_DIR;

// What the dynamic loader maps for the program before its main runs.
std::string libraries_before_main(const std::filesystem::path& program) {
  // With LD_TRACE_LOADED_OBJECTS set, the dynamic loader lists the shared objects it would map and
  // stops before main, so the program never really runs; the path is single-quoted for the shell,
  // and 2>&1 keeps a loader complaint in the text shown on failure.
  const std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + program.string() + "' 2>&1";
  std::string text;
  // If the pipe can't be opened, the text stays empty.
  if (FILE* out = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    // Reads in chunks of up to 4096 bytes until fread returns 0 at the end of the output.
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), out)) > 0;) {
      text.append(buffer.data(), got);
    }
    ::pclose(out);
  }
  // Each listed library takes one line of this text, so a plain substring search finds any of
  // them.
  return text;
}

TEST(ProgramModules, TheProgramLoadsNoSoundArchiveSignatureOrHttpLibraryBeforeMain) {
  // Both the desktop program and its probe are checked, since each links separately.
  for (const char* program : {"mirl_desktop", "mirl_desktop_probe"}) {
    const auto listed = libraries_before_main(BUILD_DIR / program);
    // A library that must be present proves the listing worked: an empty text from a failed popen
    // would otherwise pass every absence check below.
    ASSERT_NE(listed.find("libQt6WebEngineCore"), std::string::npos) << program << ":\n" << listed;
    // libcurl and its chain; TLS stays (the WebSocket speaks it through OpenSSL).
    ASSERT_NE(listed.find("libssl.so"), std::string::npos) << program << ":\n" << listed;
    // Matched by name prefix, so any soname version of these libraries counts as loaded.
    for (const char* library :
         {"libpulse", "libsndfile", "libarchive", "libsodium", "libcurl", "libgnutls", "libnettle",
          "libp11-kit", "libldap", "liblber", "libssh2", "librtmp", "libsasl2", "libnghttp2",
          "libidn2", "libpsl"}) {
      // EXPECT rather than ASSERT, so one run reports every unwanted library and not just the
      // first.
      EXPECT_EQ(listed.find(library), std::string::npos) << program << " loads " << library;
    }
  }
}

TEST(ProgramModules, AMissingSoundModuleIsAFailureOfTheCall) {
  testing::TempDir empty;
  // The module folder given is empty, so the backend finds no sound module file there.
  audio::ModuleAudioBackend backend("mirl-test", empty.path());
  auto device = backend.default_input_device();
  ASSERT_FALSE(device);
  // The error names the full path of the file it looked for: the empty folder joined with the
  // module's file name.
  EXPECT_NE(device.error().find((empty.path() / audio::AUDIO_MODULE).string()), std::string::npos)
      << device.error();
  // Asked again, it tries again rather than keeping a half-made backend.
  EXPECT_FALSE(backend.default_output_device());
}

TEST(ProgramModules, TheSoundModuleLoadsAndAsksTheSoundServer) {
  testing::TempDir run;
  testing::EnvScope env;
  // No server there: the answer comes from the sound library, not from the loader.
  env.set("PULSE_SERVER", "unix:" + (run.path() / "none").string());
  // Here the module does exist in the build folder, so loading succeeds and only the device query
  // can fail.
  audio::ModuleAudioBackend backend("mirl-test", BUILD_DIR);
  auto device = backend.default_input_device();
  ASSERT_FALSE(device);
  // A failure that still says "can't be loaded" would mean the loader failed, not the sound server
  // lookup.
  EXPECT_EQ(device.error().find("can't be loaded"), std::string::npos) << device.error();
  EXPECT_FALSE(backend.default_output_device());
}

namespace fs = std::filesystem;

// Reads the whole file as raw bytes into a string; the tests compare modules byte for byte and
// search them for the build id.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rewrites the file where it is: the same inode with other contents.
void write_in_place(const fs::path& file, const std::string& bytes) {
  // Truncating an existing file keeps its directory entry and inode, so anything opened on that
  // file before now reads the new bytes.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close, so a failed write or a failed flush both fail the test with the file's
  // path.
  ASSERT_TRUE(out) << file;
}

ino_t inode_of(const fs::path& file) {
  struct stat info {};
  // Returns 0 when the file can't be stat'ed, for example when it was removed.
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// The inode of the file mapped at `address` in this process; 0 when none is.
ino_t mapped_inode(const void* address) {
  // Each maps line reads "start-end perms offset device inode path", with the range in hex and the
  // inode in decimal; anonymous mappings show inode 0.
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    const auto dash = range.find('-');
    const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Half-open range: an address 0x7f10 lies in "7f00-7f80", while 0x7f80 would fall in the next
    // mapping.
    if (at >= start && at < end) return static_cast<ino_t>(inode);
  }
  return 0;
}

// The program's modules as built, copied into `folder`.
void copy_modules(const fs::path& folder) {
  // copy_file throws if a target already exists, so every caller passes a folder that is new or
  // empty.
  fs::create_directories(folder);
  for (const auto& build : platform::program_module_builds()) {
    fs::copy_file(BUILD_DIR / build.file_name, folder / build.file_name);
  }
}

// Must match the loader's message exactly, since the tests compare the error with EXPECT_EQ and
// not by search.
std::string another_build_text(const fs::path& module) {
  return "the program's module " + module.string() +
         " is of another build than this program; restart Mirl";
}

std::string damaged_text(const fs::path& module) {
  return "the program's module " + module.string() + " is damaged; reinstall Mirl";
}

// The module's file as the linker wrote it: its header and its loaded segments.
struct ElfLayout {
  // Copied from the file's first bytes as is; only the fields used to find and patch program
  // headers matter here.
  Elf64_Ehdr header;
  // The offset lets a test overwrite just that program header in a copy of the file.
  std::vector<std::pair<std::size_t, Elf64_Phdr>> loaded;  // each PT_LOAD with its header's offset
};

// Reads the file as a 64-bit ELF; memcpy avoids relying on the string's alignment for the header
// structs.
ElfLayout layout_of(const std::string& module) {
  ElfLayout layout;
  std::memcpy(&layout.header, module.data(), sizeof layout.header);
  for (std::size_t i = 0; i < layout.header.e_phnum; ++i) {
    // Program headers sit one after another from e_phoff: with e_phoff 64 and 56-byte headers, the
    // third (i = 2) starts at 64 + 2 × 56 = 176.
    const std::size_t at = layout.header.e_phoff + i * sizeof(Elf64_Phdr);
    Elf64_Phdr segment;
    std::memcpy(&segment, module.data() + at, sizeof segment);
    if (segment.p_type == PT_LOAD) layout.loaded.emplace_back(at, segment);
  }
  return layout;
}

// Whether the update tools verify a message freshly signed, and refuse it once changed.
void expect_signatures_checked(const UpdateTools& tools) {
  // sodium_init returns 0 on first use, 1 if already started and -1 on failure, hence the test for
  // at least 0.
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_keypair(key.data(), secret.data());
  std::array<std::uint8_t, 3> message{'a', 'b', 'c'};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  // A fresh key pair per call, so the verdict can't come from any fixed key.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
  // The false flag means the message itself was signed, not a digest of it; the outer value says
  // the call worked and *good holds the verdict.
  auto good = tools.ed25519_verify(signature, message, key, false);
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(*good);
  message[0] = 'x';
  // One changed byte with the same signature must be refused.
  EXPECT_FALSE(*tools.ed25519_verify(signature, message, key, false));
}

// Each test opens its own set as the program's; none is left for the next.
class ProgramModuleFiles : public ::testing::Test {
 protected:
  // Opening an empty list replaces the set the test opened.
  void TearDown() override { platform::open_program_modules({}); }
};

TEST_F(ProgramModuleFiles, TheProgramKnowsTheBuildIdOfEachOfItsModulesStrippedOrNot) {
  const auto builds = platform::program_module_builds();
  std::set<std::string_view> names;
  for (const auto& build : builds) {
    names.insert(build.file_name);
    // Each build id is 40 lowercase hex digits, two per byte, so 20 bytes.
    EXPECT_EQ(build.build_id.size(), 40u) << build.file_name << ": " << build.build_id;
    EXPECT_EQ(build.build_id.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  }
  // Exactly these three file names, no more and none twice.
  EXPECT_EQ(names,
            (std::set<std::string_view>{audio::AUDIO_MODULE, UPDATE_MODULE, net::HTTP_MODULE}));

  // Installed with --strip, the modules keep their build ids.
  testing::TempDir stripped;
  for (const auto& build : builds) {
    // strip -o writes a stripped copy into the temporary folder and leaves the built module
    // untouched.
    const std::string command = "strip -o '" + (stripped.path() / build.file_name).string() +
                                "' '" + (BUILD_DIR / build.file_name).string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // If strip changed nothing, the second pass below would only repeat the first.
    EXPECT_NE(read_bytes(stripped.path() / build.file_name),
              read_bytes(BUILD_DIR / build.file_name));
  }
  const std::pair<std::string_view, const char*> entries[] = {
      {audio::AUDIO_MODULE, audio::AUDIO_MODULE_ENTRY},
      {UPDATE_MODULE, UPDATE_MODULE_ENTRY},
      {net::HTTP_MODULE, net::HTTP_MODULE_ENTRY}};
  for (const auto& folder : {BUILD_DIR, stripped.path()}) {
    // Each open replaces the previous set, so on the second pass module_entry without a folder
    // resolves in the stripped folder.
    platform::open_program_modules(builds, folder);
    for (const auto& [name, entry] : entries) {
      auto found = platform::module_entry(name, entry);
      EXPECT_TRUE(found) << folder << ": " << found.error();
    }
  }
}

TEST_F(ProgramModuleFiles, ARunningCopyLoadsTheModulesItOpenedAfterItsFolderIsReplaced) {
  using namespace std::chrono_literals;
  testing::TempDir root;
  const auto folder = root.path() / "mirl-desktop";
  copy_modules(folder);
  // Inodes taken before the swap; the mappings of the opened modules are compared with them at the
  // end.
  const ino_t http_inode = inode_of(folder / net::HTTP_MODULE);
  const ino_t update_inode = inode_of(folder / UPDATE_MODULE);
  // The modules are opened here, at "start", before the folder is replaced.
  platform::open_program_modules(platform::program_module_builds(), folder);

  // An update swaps in a folder of another build (here each module is the other's file) and
  // removes the old one.
  const auto next = root.path() / "next";
  fs::create_directories(next);
  // Crossed names: the new HTTP file is the update module and the other way round, so loading by
  // file name would get the wrong code.
  fs::copy_file(BUILD_DIR / UPDATE_MODULE, next / net::HTTP_MODULE);
  fs::copy_file(BUILD_DIR / net::HTTP_MODULE, next / UPDATE_MODULE);
  fs::rename(folder, root.path() / "old");
  fs::rename(next, folder);
  // After this the original files have no name left on disk.
  fs::remove_all(root.path() / "old");
  // Loaded by name, the folder's files would be the wrong modules.
  EXPECT_FALSE(platform::module_entry(net::HTTP_MODULE, net::HTTP_MODULE_ENTRY, folder));

  testing::FixtureServer server;
  server.script({{"path", "/health"}, {"status", 200}, {"body", "fine"}});
  // No folder given, so the transport comes from the set opened at start.
  auto loaded = net::load_http_transport();
  ASSERT_TRUE(loaded) << loaded.error();
  const net::HttpTransport& transport = **loaded;
  net::HttpShare* share = transport.open_share();
  ASSERT_NE(share, nullptr);
  // A 10-second limit, the usual cap on the reply body, and a stop token that never fires.
  auto reply = transport.send(share, {.method = "GET", .url = server.origin() + "/health"}, 10s,
                              net::max_reply_body, std::stop_token{});
  // Closed before the assertions, since a failing ASSERT returns and would leave the share open.
  transport.close_share(share);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body_text(), "fine");

  auto update_entry = platform::module_entry(UPDATE_MODULE, UPDATE_MODULE_ENTRY);
  ASSERT_TRUE(update_entry) << update_entry.error();
  // The entry is a function returning the module's tools; it is cast to that type and called once.
  expect_signatures_checked(*reinterpret_cast<const UpdateTools* (*)()>(*update_entry)());

  // The code that ran is the original files', removed from the folder since.
  auto http_entry = platform::module_entry(net::HTTP_MODULE, net::HTTP_MODULE_ENTRY);
  ASSERT_TRUE(http_entry) << http_entry.error();
  // The inode behind the mapping of the entry's code is the original file's, though that file has
  // been removed.
  EXPECT_EQ(mapped_inode(*http_entry), http_inode);
  EXPECT_EQ(mapped_inode(*update_entry), update_inode);
  // And the file now under that name is a different one.
  EXPECT_NE(http_inode, inode_of(folder / net::HTTP_MODULE));
}

TEST_F(ProgramModuleFiles, AModuleRewrittenInPlaceLoadsOnlyWhenWholeAndOfTheSameBuild) {
  const std::string module = read_bytes(BUILD_DIR / net::HTTP_MODULE);
  std::string_view build_id;
  for (const auto& build : platform::program_module_builds()) {
    // Picks the recorded build id of the HTTP module from the program's list.
    if (build.file_name == net::HTTP_MODULE) build_id = build.build_id;
  }
  ASSERT_EQ(build_id.size(), 40u);
  std::string id_bytes;
  for (std::size_t at = 0; at < build_id.size(); at += 2) {
    // Each pair of hex digits becomes one byte: "3f" gives 0x3f, so 40 digits give 20 bytes.
    id_bytes += static_cast<char>(std::stoi(std::string(build_id.substr(at, 2)), nullptr, 16));
  }
  // The raw id bytes must appear in the module's file, or the cases below that edit or keep it
  // would test nothing.
  ASSERT_NE(module.find(id_bytes), std::string::npos);

  // The largest loaded segment, which holds the code; the build id lies before its middle.
  const ElfLayout layout = layout_of(module);
  ASSERT_FALSE(layout.loaded.empty());
  // Chooses the PT_LOAD whose size in the file is greatest.
  const auto largest = std::ranges::max_element(layout.loaded, {}, [](const auto& loaded) {
                         return loaded.second.p_filesz;
                       })->second;
  // For a segment at offset 0x1000 with 0x8000 bytes in the file, the middle is 0x1000 + 0x4000 =
  // 0x5000.
  const std::size_t middle = largest.p_offset + largest.p_filesz / 2;
  // Cutting at the middle then keeps the whole build id, so that case must fail as damaged rather
  // than as another build.
  ASSERT_LT(module.find(id_bytes) + id_bytes.size(), middle);
  // Returns a copy of the module with sizeof(value) bytes at `at` overwritten by value's bytes.
  const auto edited = [&](std::size_t at, const auto& value) {
    std::string changed = module;
    std::memcpy(changed.data() + at, &value, sizeof value);
    return changed;
  };

  enum Outcome { loads, another_build, damaged };
  struct Case {
    const char* name;
    std::function<std::string()> contents;
    Outcome outcome;
  };
  const Case cases[] = {
      {"the same build written again", [&] { return module; }, loads},
      {"another module", [] { return read_bytes(BUILD_DIR / UPDATE_MODULE); }, another_build},
      {"another build id",
       [&] {
         std::string changed = module;
         // Flips the lowest bit of the sixth id byte; the rest of the file is whole, so only the
         // id tells it apart.
         changed[changed.find(id_bytes) + 5] ^= 1;
         return changed;
       },
       another_build},
      // Loaded, it would end the process with a bus error.
      {"cut in the middle of a loaded segment, its build id intact",
       [&] { return module.substr(0, middle); }, damaged},
      {"a loaded segment that reaches past the end",
       [&] {
         auto [at, last] = layout.loaded.back();
         // The last loaded segment now claims 4096 bytes more than the file holds after its
         // offset.
         last.p_filesz = module.size() - last.p_offset + 4096;
         // p_memsz is raised to at least p_filesz, as ELF requires, so the only fault is the size
         // past the end.
         last.p_memsz = std::max(last.p_memsz, last.p_filesz);
         // Patches that program header at the offset recorded by layout_of.
         return edited(at, last);
       },
       damaged},
      {"section headers past the end",
       [&] { return edited(offsetof(Elf64_Ehdr, e_shoff), Elf64_Off{module.size()}); }, damaged},
      {"cut short in its headers", [&] { return module.substr(0, 200); }, damaged},
      {"empty", [] { return std::string(); }, damaged},
      {"not an ELF file", [] { return std::string("#!/bin/sh\nexit 0\n"); }, damaged},
      {"more program headers than any module has",
       [&] { return edited(offsetof(Elf64_Ehdr, e_phnum), Elf64_Half{0xffff}); }, damaged},
  };
  testing::TempDir root;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered folder per case, since copy_file won't overwrite and each case needs its own
    // files.
    const auto folder = root.path() / std::to_string(index++);
    copy_modules(folder);
    const auto file = folder / net::HTTP_MODULE;
    const ino_t inode = inode_of(file);
    // Opened before the rewrite, so the change happens to a file already held as the program's.
    platform::open_program_modules(platform::program_module_builds(), folder);
    write_in_place(file, c.contents());
    // The same inode shows the file was rewritten, not replaced by a new one.
    ASSERT_EQ(inode_of(file), inode);

    auto loaded = net::load_http_transport();
    if (c.outcome == loads) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_NE(*loaded, nullptr);
    } else {
      // Both texts name the file's path in the folder of this case.
      const std::string text = c.outcome == damaged ? damaged_text(file) : another_build_text(file);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), text);
      // Asked again, the answer stays.
      EXPECT_EQ(net::load_http_transport().error(), text);
    }
    // Loaded by its path, not from the file opened at start, it is looked at all the same.
    if (c.outcome == damaged) {
      // With a folder, the module is loaded from that path and not from the set opened at start.
      auto by_path = platform::module_entry(net::HTTP_MODULE, net::HTTP_MODULE_ENTRY, folder);
      ASSERT_FALSE(by_path);
      EXPECT_EQ(by_path.error(), damaged_text(file));
    }
  }
}

TEST_F(ProgramModuleFiles, AModuleMissingAtStartFailsWithItsPathEvenOnceItIsThere) {
  testing::TempDir root;
  const auto folder = root.path() / "mirl-desktop";
  fs::create_directories(folder);
  // Only the update module is there when the set is opened; the HTTP and sound modules are
  // missing.
  fs::copy_file(BUILD_DIR / UPDATE_MODULE, folder / UPDATE_MODULE);
  platform::open_program_modules(platform::program_module_builds(), folder);
  // Whatever appears there later isn't known to be of this build.
  fs::copy_file(BUILD_DIR / net::HTTP_MODULE, folder / net::HTTP_MODULE);

  // The text ends with the system's message for a missing file.
  const auto missing = [](const fs::path& file) {
    return "the program's module " + file.string() +
           " couldn't be opened when Mirl started: No such file or directory";
  };
  auto http = net::load_http_transport();
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error(), missing(folder / net::HTTP_MODULE));
  // No folder given, so the backend uses the set opened above.
  audio::ModuleAudioBackend backend("mirl-test");
  auto device = backend.default_input_device();
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), missing(folder / audio::AUDIO_MODULE));
  // The others load as ever.
  auto update_entry = platform::module_entry(UPDATE_MODULE, UPDATE_MODULE_ENTRY);
  ASSERT_TRUE(update_entry) << update_entry.error();
  expect_signatures_checked(*reinterpret_cast<const UpdateTools* (*)()>(*update_entry)());
}

TEST(ProgramModules, TheUpdateModuleChecksSignatures) {
  auto entry = platform::module_entry(UPDATE_MODULE, UPDATE_MODULE_ENTRY, BUILD_DIR);
  ASSERT_TRUE(entry) << entry.error();
  const auto* tools = reinterpret_cast<const UpdateTools* (*)()>(*entry)();
  ASSERT_NE(tools, nullptr);
  // Both of the tools' callables must be set.
  ASSERT_TRUE(tools->ed25519_verify && tools->install_package);

  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_keypair(key.data(), secret.data());
  const std::string text = "the package";
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
  // An unkeyed BLAKE2b digest of the largest size libsodium offers, as the signed bytes of the
  // prehashed mode.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);

  for (bool prehashed : {false, true}) {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    // In prehashed mode the digest is signed, yet the tools still receive the original message and
    // must hash it themselves.
    const auto& signed_bytes = prehashed ? std::span<const std::uint8_t>(digest) : message;
    crypto_sign_detached(signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                         secret.data());
    auto good = tools->ed25519_verify(signature, message, key, prehashed);
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE(*good) << "prehashed " << prehashed;
    // The same signature checked in the other mode must be refused.
    EXPECT_FALSE(*tools->ed25519_verify(signature, message, key, !prehashed));
    // One flipped bit in the signature must also be refused in the right mode.
    signature[7] ^= 1;
    EXPECT_FALSE(*tools->ed25519_verify(signature, message, key, prehashed));
  }
}

TEST(ProgramModules, TheHttpModuleSendsAndStopsTransfers) {
  using namespace std::chrono_literals;
  testing::FixtureServer server;
  server.script({{"method", "POST"}, {"path", "/upload"}, {"status", 201}, {"body", "taken"}});
  // The script for this path never answers, so a transfer to it waits on its socket.
  server.script({{"path", "/hang"}, {"hang", true}});
  // Loaded explicitly from the build folder, apart from any opened set.
  auto loaded = net::load_http_transport(BUILD_DIR);
  ASSERT_TRUE(loaded) << loaded.error();
  const net::HttpTransport& transport = **loaded;
  // The loaded transport must be another object than the one linked into this test program.
  EXPECT_NE(&transport, &net::linked_http_transport()) << "not the module's own";
  net::HttpShare* share = transport.open_share();
  ASSERT_NE(share, nullptr);

  net::HttpRequest upload{.method = "POST", .url = server.origin() + "/upload"};
  net::set_octet_stream_body(upload, {'p', 'a', 'r', 't'});
  auto reply = transport.send(share, upload, 10s, net::max_reply_body, std::stop_token{});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body_text(), "taken");
  const auto requests = server.requests();
  // The server saw exactly one request, and its body arrived as the four bytes set above.
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_EQ(requests[0].at("body"), "part");

  // The exit's stop wakes a transfer that waits on its socket.
  std::stop_source exit;
  auto hung = std::async(std::launch::async, [&] {
    // No timeout, so only the stop token can end this transfer.
    return transport.send(share, {.method = "GET", .url = server.origin() + "/hang"}, std::nullopt,
                          net::max_reply_body, exit.get_token());
  });
  // Waits up to 100 × 100 ms = 10 s for the second request to reach the server, so the stop hits a
  // transfer already waiting.
  for (int tenth = 0; tenth < 100 && server.requests().size() < 2; ++tenth) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(server.requests().size(), 2u) << "the request never arrived";
  exit.request_stop();
  // The transfer must finish within 10 s of the stop request.
  ASSERT_EQ(hung.wait_for(10s), std::future_status::ready);
  // A stopped transfer reports exactly the cancellation text.
  EXPECT_EQ(hung.get(), std::unexpected(std::string(net::TRANSFER_CANCELLED_TEXT)));
  // Closed only after the hung transfer has returned, since it used the same share.
  transport.close_share(share);
}

TEST(ProgramModules, AMissingHttpModuleNamesItsPath) {
  testing::TempDir empty;
  auto missing = net::load_http_transport(empty.path());
  ASSERT_FALSE(missing);
  // The error names the path joined from the folder and the module's file name.
  EXPECT_NE(missing.error().find((empty.path() / net::HTTP_MODULE).string()), std::string::npos)
      << missing.error();
}

// The first transfers start libcurl on whichever pool thread comes first, long after other
// threads exist: only a curl whose global start is thread-safe allows that.
TEST(ProgramModules, ThisCurlStartsSafelyOnAnyThread) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  // CURL_VERSION_THREADSAFE is set only when libcurl's global start can run on any thread.
  EXPECT_NE(info->features & CURL_VERSION_THREADSAFE, 0) << "curl " << info->version;
}

TEST(ProgramModules, AreLookedForInTheFolderOfTheProgramsFile) {
  // The test program's own file, links resolved.
  EXPECT_EQ(platform::program_folder(), std::filesystem::canonical("/proc/self/exe").parent_path());
  // A name that isn't one of the program's modules, with no folder given.
  auto missing = platform::module_entry("no_such_module.so", "entry");
  ASSERT_FALSE(missing);
  // The error names the path it would have in the program's folder.
  EXPECT_NE(missing.error().find((platform::program_folder() / "no_such_module.so").string()),
            std::string::npos)
      << missing.error();
}

}  // namespace
}  // namespace mirl
