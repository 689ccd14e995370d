#include "update_fixture.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mirl::testing {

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
  auto key = parse_public_key(test_update_key());
  if (!key) throw std::runtime_error(key.error());
  const std::string bytes = fixture_text("updates/package.bin");
  auto verified = verify_package({bytes.begin(), bytes.end()},
                                 fixture_text("updates/package.bin.minisig"), *key);
  if (!verified) throw std::runtime_error(verified.error());
  return std::move(*verified);
}

}  // namespace mirl::testing
