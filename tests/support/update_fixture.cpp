/*
 * Reads fixture files from the source tree, encodes bytes as base64, loads the checked fixture
 * package, signs new bytes with the minisign tool, and lays out a fake installed program folder.
 */
#include "update_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "desktop/update_place.hpp"
#include "platform/child_process.hpp"
#include "platform/module.hpp"
#include "temp_dir.hpp"

namespace mirl::testing {

// The file is read as binary so its bytes come back unchanged; a missing file throws with its full
// path.
std::string fixture_text(const std::string& relative) {
  const std::string path = std::string(MIRL_SOURCE_DIR) + "/tests/fixtures/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string base64_text(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Standard base64 with '=' padding, turning three bytes into four characters per round. Four
  // bytes take two rounds: the first gives four characters, and the second has one byte, so it
  // gives two characters and then "==", eight in all.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[(chunk >> 18) & 63];
    out += ALPHABET[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? ALPHABET[chunk & 63] : '=';
  }
  return out;
}

std::string test_update_key() { return base64_text(fixture_text("update-key/test.pub")); }

VerifiedPackage verified_fixture_package() {
  // The update key is the base64 text of the raw public key file; a parse or signature failure
  // throws with its reason.
  auto key = parse_public_key(test_update_key());
  if (!key) throw std::runtime_error(key.error());
  const std::string bytes = fixture_text("updates/package.bin");
  auto verified = verify_package({bytes.begin(), bytes.end()},
                                 fixture_text("updates/package.bin.minisig"), *key);
  if (!verified) throw std::runtime_error(verified.error());
  return std::move(*verified);
}

std::string minisign(std::string_view bytes, const std::string& trusted_comment,
                     const std::string& key) {
  TempDir dir;
  const auto file = dir.path() / "package";
  std::ofstream(file, std::ios::binary) << bytes;
  // Signing happens in a temporary folder, and the .minisig file minisign writes next to the
  // package is read back before the folder goes; standard input is /dev/null, so no password can
  // be typed.
  const std::string command = "minisign -S -s '" + std::string(MIRL_SOURCE_DIR) +
                              "/tests/fixtures/" + key + "' -m '" + file.string() + "' -t '" +
                              trusted_comment + "' </dev/null >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign failed: " + command);
  std::ifstream in(file.string() + ".minisig", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::filesystem::path installed_program(const std::filesystem::path& root) {
  // Builds an installed program's folder with the install marker, one placeholder file per module
  // build, and the keeper and program as executable shell scripts, then returns the program's
  // path.
  const auto folder = root / "lib" / PROGRAM_FOLDER;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / INSTALL_MARKER) << "mirl-desktop 0.0.12\n";
  for (const auto& build : platform::program_module_builds())
    std::ofstream(folder / build.file_name) << "module " << build.file_name << "\n";
  const auto keeper = folder / platform::KEEPER_NAME;
  std::ofstream(keeper) << "#!/bin/sh\n";
  std::filesystem::permissions(keeper, std::filesystem::perms(0755));
  const auto program = folder / "mirl_desktop";
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  return program;
}

}  // namespace mirl::testing
