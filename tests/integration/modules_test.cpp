// The program's modules: the sound adapter and the update tools lie beside the program and
// load with their libraries on first use; the program loads none of those libraries itself.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <string>

#include "audio/module_backend.hpp"
#include "desktop/update_tools.hpp"
#include "platform/module.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

const std::filesystem::path BUILD_DIR = MIRL_BINARY_DIR;

// What the dynamic loader maps for the program before its main runs.
std::string libraries_before_main(const std::filesystem::path& program) {
  const std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + program.string() + "' 2>&1";
  std::string text;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), out)) > 0;) {
      text.append(buffer.data(), got);
    }
    ::pclose(out);
  }
  return text;
}

TEST(ProgramModules, TheProgramLoadsNoSoundArchiveOrSignatureLibraryBeforeMain) {
  for (const char* program : {"mirl_desktop", "mirl_desktop_probe"}) {
    const auto listed = libraries_before_main(BUILD_DIR / program);
    ASSERT_NE(listed.find("libQt6WebEngineCore"), std::string::npos) << program << ":\n" << listed;
    for (const char* library : {"libpulse", "libsndfile", "libarchive", "libsodium"}) {
      EXPECT_EQ(listed.find(library), std::string::npos) << program << " loads " << library;
    }
  }
}

TEST(ProgramModules, AMissingSoundModuleIsAFailureOfTheCall) {
  testing::TempDir empty;
  audio::ModuleAudioBackend backend("mirl-test", empty.path());
  auto device = backend.default_input_device();
  ASSERT_FALSE(device);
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
  audio::ModuleAudioBackend backend("mirl-test", BUILD_DIR);
  auto device = backend.default_input_device();
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().find("can't be loaded"), std::string::npos) << device.error();
  EXPECT_FALSE(backend.default_output_device());
}

TEST(ProgramModules, TheUpdateModuleChecksSignatures) {
  auto entry = platform::module_entry(UPDATE_MODULE, UPDATE_MODULE_ENTRY, BUILD_DIR);
  ASSERT_TRUE(entry) << entry.error();
  const auto* tools = reinterpret_cast<const UpdateTools* (*)()>(*entry)();
  ASSERT_NE(tools, nullptr);
  ASSERT_TRUE(tools->ed25519_verify && tools->running_install && tools->install_package);

  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_keypair(key.data(), secret.data());
  const std::string text = "the package";
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);

  for (bool prehashed : {false, true}) {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    const auto& signed_bytes = prehashed ? std::span<const std::uint8_t>(digest) : message;
    crypto_sign_detached(signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                         secret.data());
    auto good = tools->ed25519_verify(signature, message, key, prehashed);
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE(*good) << "prehashed " << prehashed;
    EXPECT_FALSE(*tools->ed25519_verify(signature, message, key, !prehashed));
    signature[7] ^= 1;
    EXPECT_FALSE(*tools->ed25519_verify(signature, message, key, prehashed));
  }
}

TEST(ProgramModules, AreLookedForInTheFolderOfTheProgramsFile) {
  // The test program's own file, links resolved.
  EXPECT_EQ(platform::program_folder(), std::filesystem::canonical("/proc/self/exe").parent_path());
  auto missing = platform::module_entry("no_such_module.so", "entry");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find((platform::program_folder() / "no_such_module.so").string()),
            std::string::npos)
      << missing.error();
}

}  // namespace
}  // namespace mirl
