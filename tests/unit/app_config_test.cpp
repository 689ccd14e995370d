/*
 * Unit tests for the application configuration. They cover the content security policy text, the
 * updater plugin JSON and the minisign public key inside it, the configuration table, package
 * info, semantic-version parsing, PNG icon decoding and the conversion of Windows icon bitmaps to
 * RGBA. Local helpers decode standard Base64 through libsodium and read whole files, so the same
 * key check can run on the configured key and on the fixture file. When the minisign tool is on
 * PATH, the fixture key pair is also used to sign and verify a temporary file. Icon tests build
 * BGRA input from quads and trace each AND-mask bit to an alpha byte.
 */
#include "context/app_config.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "temp_dir.hpp"

namespace mirl::context {
namespace {

// Holds the fixture key pair test.pub and test.key. It is rooted at MIRL_SOURCE_DIR, so the tests
// do not depend on the working directory.
const std::filesystem::path TEST_KEY_DIR =
    std::filesystem::path(MIRL_SOURCE_DIR) / "tests/fixtures/update-key";

// Decodes padded standard Base64 ('+' and '/'). The ignore set is nullptr, so any whitespace, such
// as a newline, makes libsodium return nonzero and this returns nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  // Decoded data is never longer than its Base64 text, so a buffer of the input's size is always
  // big enough.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Trims the buffer to the byte count libsodium reports.
  out.resize(length);
  return out;
}

// Reads in binary mode so every byte, line ends included, reaches the key check unchanged. An
// unreadable file yields no '\n', so the key check fails on its first assertion.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Checks a minisign public-key file: the comment line naming the key id, then the Base64
// of "Ed", the 8-byte id (its hex printed most significant byte first) and the 32-byte key.
void expect_minisign_public_key(const std::string& file) {
  const std::string comment = "untrusted comment: minisign public key ";
  auto first_end = file.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  std::string first = file.substr(0, first_end);
  std::string second = file.substr(first_end + 1);
  // The first line is the comment text, 39 characters, followed by 16 hex digits, which is 2 per
  // byte of the 8-byte id.
  ASSERT_EQ(first.size(), comment.size() + 16);
  EXPECT_EQ(first.substr(0, comment.size()), comment);
  // The key line holds 42 bytes, which take 56 Base64 characters, plus its newline.
  ASSERT_EQ(second.size(), 57u);
  EXPECT_EQ(second.back(), '\n');
  second.pop_back();

  auto key = base64_decode(second);
  ASSERT_TRUE(key.has_value());
  // 2 bytes of "Ed", 8 of id and 32 of key make 42.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // Size 17 leaves room for the terminator after 16 digits.
  char hex[17] = {};
  // The id occupies bytes 2 to 9 and is read backwards. When i is 0, byte 9 fills hex[0..1]; when
  // i is 7, byte 2 fills hex[14..15]. Size 3 lets each snprintf write two digits plus a
  // terminator, and the next call overwrites that terminator.
  for (int i = 0; i < 8; ++i)
    std::snprintf(hex + 2 * i, 3, "%02X", static_cast<unsigned char>((*key)[9 - i]));
  EXPECT_EQ(first.substr(comment.size()), hex);
}

TEST(AppConfig, ContentSecurityPolicyHasFiveDirectivesAndNoTrailingSeparator) {
  std::string_view policy = CONTENT_SECURITY_POLICY;
  EXPECT_EQ(policy.size(), 139u);
  // A trailing "; " would make the split loop below record an empty sixth name.
  EXPECT_FALSE(policy.ends_with("; "));
  EXPECT_FALSE(policy.ends_with(";"));
  EXPECT_TRUE(
      policy.starts_with("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                         "img-src 'self' data:; connect-src 'self' ipc:"));
  EXPECT_TRUE(policy.ends_with(" http://ipc.localhost"));
  std::vector<std::string> names;
  // Splits on "; " and keeps the text before each directive's first space. For example, the first
  // "; " is at 18, so the name is "default-src" and the next start is 20. The last directive has
  // no separator, so it runs to the end and start becomes npos, which ends the loop.
  for (std::size_t start = 0; start != std::string_view::npos;) {
    auto end = policy.find("; ", start);
    auto directive = policy.substr(start, end == std::string_view::npos ? end : end - start);
    names.emplace_back(directive.substr(0, directive.find(' ')));
    start = end == std::string_view::npos ? end : end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src",
                                             "connect-src"}));
}

TEST(AppConfig, UpdaterConfigSerialisesAsEndpointsAndPubkeyOnly) {
  auto json = updater_config_json(updater_config());
  ASSERT_TRUE(json.is_object());
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  // Comparing the exact list rejects any extra field.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey"}));

  ASSERT_TRUE(json["endpoints"].is_array());
  ASSERT_EQ(json["endpoints"].size(), 1u);
  std::string address = json["endpoints"][0].get<std::string>();
  EXPECT_EQ(address.size(), 80u);
  ASSERT_TRUE(address.starts_with("https://"));
  // Searching from 8 skips the "//" after the scheme, so the match is the slash that starts the
  // path.
  auto path_start = address.find('/', 8);
  ASSERT_NE(path_start, std::string::npos);
  EXPECT_TRUE(address.substr(8, path_start - 8).ends_with(".example"));
  EXPECT_EQ(address.substr(path_start), "/desktop/latest.json");

  std::string pubkey = json["pubkey"].get<std::string>();
  // 152 Base64 characters encode 113 bytes. That is the 56-byte comment line (39 + 16 + newline)
  // plus the 57-byte key line.
  EXPECT_EQ(pubkey.size(), 152u);
  // The pubkey is Base64 of the whole .pub file, so it is decoded twice: here into file text, then
  // its key line inside the helper.
  auto file = base64_decode(pubkey);
  ASSERT_TRUE(file.has_value()) << "not standard Base64";
  expect_minisign_public_key(*file);
}

TEST(AppConfig, TestKeyFixtureIsAMinisignKeyPair) {
  expect_minisign_public_key(read_file(TEST_KEY_DIR / "test.pub"));
  // The skip comes after the format check, so the fixture's public key is always checked even when
  // minisign is absent.
  if (std::system("command -v minisign >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "minisign is not installed";
  testing::TempDir dir;
  auto file = dir.path() / "update.tar.gz";
  std::ofstream(file) << "an update";
  // Standard input is /dev/null, so a password prompt gets no input instead of waiting.
  std::string sign = "minisign -S -s '" + (TEST_KEY_DIR / "test.key").string() + "' -m '" +
                     file.string() + "' </dev/null >/dev/null 2>&1";
  std::string verify = "minisign -V -p '" + (TEST_KEY_DIR / "test.pub").string() + "' -m '" +
                       file.string() + "' >/dev/null 2>&1";
  // Signing writes a .minisig file next to the update, and verify reads it from there.
  ASSERT_EQ(std::system(sign.c_str()), 0);
  EXPECT_EQ(std::system(verify.c_str()), 0);
  std::ofstream(file, std::ios::app) << "!";  // a changed file must fail
  EXPECT_NE(std::system(verify.c_str()), 0);
}

TEST(AppConfig, ConfigurationTable) {
  AppConfig config = app_config();
  EXPECT_EQ(config.product_name, "Mirl");
  EXPECT_EQ(config.version, "0.0.12");
  EXPECT_EQ(config.identifier, "com.lumerhoft.mirl");
  EXPECT_TRUE(config.global_page_api);
  EXPECT_EQ(config.content_security_policy, CONTENT_SECURITY_POLICY);
  EXPECT_EQ(config.frontend_dist, "../ui");
  EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.ico"}));
  // The compact dump must match exactly: one "updater" object holding "endpoints", then "pubkey",
  // with nothing else.
  EXPECT_EQ(config.plugins.dump(), "{\"updater\":{\"endpoints\":[\"" +
                                       std::string(UPDATE_MANIFEST_ADDRESS) + "\"],\"pubkey\":\"" +
                                       std::string(UPDATE_PUBLIC_KEY) + "\"}}");
  // Icon paths are relative to the source root; each must name a real file there.
  for (const auto& icon : config.icons)
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(MIRL_SOURCE_DIR) / icon))
        << icon;
}

TEST(AppConfig, PackageInfo) {
  PackageInfo info = package_info();
  EXPECT_EQ(info.name, "Mirl");
  // The fields are major, minor, patch, pre-release and build, in the order the ParseSemver cases
  // use.
  EXPECT_EQ(info.version, (SemVer{0, 0, 12, "", ""}));
  EXPECT_TRUE(info.authors.empty());
  EXPECT_EQ(info.description.size(), 134u);
  EXPECT_TRUE(info.description.starts_with("Mirl on the desktop: "));
  EXPECT_EQ(info.package_name, "mirl-desktop");
}

TEST(AppConfig, ParseSemver) {
  struct Valid {
    std::string_view text;
    SemVer expected;
  };
  // The last case is the largest 64-bit unsigned value, so parsing must accept the full range.
  const Valid valid[] = {
      {"0.0.12", {0, 0, 12, "", ""}},
      {"1.2.3-alpha.1+build.5", {1, 2, 3, "alpha.1", "build.5"}},
      {"1.0.0-0A.is.legal", {1, 0, 0, "0A.is.legal", ""}},
      {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0+001", {1, 0, 0, "", "001"}},
      {"1.0.0-rc.1+sha.5114f85", {1, 0, 0, "rc.1", "sha.5114f85"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const auto& c : valid) EXPECT_EQ(parse_semver(c.text), c.expected) << c.text;

  // Rejected cases include leading zeros, empty or missing parts, empty identifiers, '_', spaces,
  // signs, a second '+' and a value one past the 64-bit maximum.
  const std::string_view invalid[] = {
      "",
      "v1.2.3",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1.2",
      "1.2.3.4",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-01",
      "1.2.3-a..b",
      "1.2.3-a_b",
      " 1.2.3",
      "1.2.3 ",
      "1..3",
      "1.2.-3",
      "+1.2.3",
      "1.2.3+a+b",
      "18446744073709551616.0.0",
  };
  for (auto text : invalid) EXPECT_EQ(parse_semver(text), std::nullopt) << text;
}

TEST(AppConfig, DefaultWindowIconDecodesTheProgramsIcon) {
  auto icon = default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  ASSERT_EQ(icon->rgba.size(), 256u * 256u * 4u);
  // Pixels are row-major with 4 bytes each and alpha at offset 3. For (128, 128),
  // (128*256+128)*4+3 gives 131587.
  auto alpha = [&](int x, int y) { return icon->rgba[(y * 256 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);        // outside the rounded corner
  EXPECT_EQ(alpha(128, 128), 255);  // the middle of the mark
}

TEST(AppConfig, BrokenPngIsAnErrorNotACrash) {
  // The data starts like a PNG signature but is cut short; both it and an empty span must return
  // no value.
  const unsigned char junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decode_png_rgba(junk).has_value());
  EXPECT_FALSE(decode_png_rgba({}).has_value());
}

TEST(AppConfig, AppContextOwnsTheAssets) {
  EmbeddedAssets assets;
  assets.files["/connect.html"] = {1, 2, 3};
  AppContext context = app_context(std::move(assets));
  // The moved table is found again by key inside the context.
  EXPECT_EQ(context.assets.files.at("/connect.html"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(context.config.identifier, IDENTIFIER);
  EXPECT_EQ(context.package_info.version, (SemVer{0, 0, 12, "", ""}));
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 256);
}

// BGRA pixels from (b, g, r, a) quads.
std::vector<std::uint8_t> pixels(std::initializer_list<std::array<std::uint8_t, 4>> quads) {
  std::vector<std::uint8_t> out;
  for (auto& q : quads) out.insert(out.end(), q.begin(), q.end());
  return out;
}

TEST(WindowsIcon, AllZeroAlphaTakesAlphaFromTheMask) {
  // 3 × 2: each mask row is padded to 4 bytes; the padding holds junk that must not count.
  auto bgra = pixels({{1, 2, 3, 0},
                      {4, 5, 6, 0},
                      {7, 8, 9, 0},  //
                      {10, 11, 12, 0},
                      {13, 14, 15, 0},
                      {16, 17, 18, 0}});
  // A set mask bit makes a pixel transparent, read from bit 7 down. In row 0, 0b0100'0000 gives
  // pixels 0, 1, 2 the alphas 255, 0, 255. In row 1, 0b1011'1111 gives 0, 255, 0. Blue and red
  // trade places.
  const std::vector<std::uint8_t> mask = {0b0100'0000, 0xFF, 0xFF, 0xFF,  //
                                          0b1011'1111, 0xFF, 0xFF, 0xFF};
  auto rgba = icon_rgba_from_bitmap(bgra, mask, 3, 2);
  EXPECT_EQ(rgba, pixels({{3, 2, 1, 255},
                          {6, 5, 4, 0},
                          {9, 8, 7, 255},  //
                          {12, 11, 10, 0},
                          {15, 14, 13, 255},
                          {18, 17, 16, 0}}));
}

TEST(WindowsIcon, MaskBitsPastTheFirst32PixelsOfARow) {
  // 33 pixels wide: a mask row is 8 bytes; pixel 32 is the top bit of byte 4.
  std::vector<std::uint8_t> bgra(33 * 4, 0);
  // Every alpha byte is zero, so the mask decides. Pixel 31 is bit 0 of byte 3, which is clear, so
  // it is opaque. Pixel 32's bit is set, so it is transparent.
  std::vector<std::uint8_t> mask = {0, 0, 0, 0, 0x80, 0, 0, 0};
  auto rgba = icon_rgba_from_bitmap(bgra, mask, 33, 1);
  ASSERT_EQ(rgba.size(), 33u * 4u);
  EXPECT_EQ(rgba[31 * 4 + 3], 255);
  EXPECT_EQ(rgba[32 * 4 + 3], 0);
}

TEST(WindowsIcon, SomeAlphaKeepsTheAlphaBytes) {
  auto bgra = pixels({{1, 2, 3, 0}, {4, 5, 6, 10}});
  const std::vector<std::uint8_t> mask = {0xC0, 0, 0, 0};  // would make both transparent
  // One nonzero alpha is enough for every alpha byte to be kept as is; only blue and red are
  // swapped.
  EXPECT_EQ(icon_rgba_from_bitmap(bgra, mask, 2, 1), pixels({{3, 2, 1, 0}, {6, 5, 4, 10}}));
  // The mask is not needed then.
  EXPECT_EQ(icon_rgba_from_bitmap(bgra, {}, 2, 1), pixels({{3, 2, 1, 0}, {6, 5, 4, 10}}));
}

TEST(WindowsIcon, ShortBitmapsGiveNoPixels) {
  std::vector<std::uint8_t> bgra(2 * 2 * 4, 0);
  // 15 bytes is one short of the 2 × 2 × 4 = 16 needed.
  EXPECT_TRUE(icon_rgba_from_bitmap(std::span(bgra).first(15), {}, 2, 2).empty());
  // All alphas are zero, so a mask is needed: 2 rows of 4 padded bytes make 8, and 7 is too short.
  EXPECT_TRUE(icon_rgba_from_bitmap(bgra, std::vector<std::uint8_t>(7, 0), 2, 2).empty());
  // A zero width gives no pixels.
  EXPECT_TRUE(icon_rgba_from_bitmap(bgra, {}, 0, 2).empty());
}

TEST(WindowsIcon, LargeIconSize) {
  struct Case {
    int reported, expected;
  };
  // A report of zero or below falls back to 32; positive sizes pass through unchanged.
  for (auto c : {Case{0, 32}, Case{-4, 32}, Case{1, 1}, Case{48, 48}, Case{256, 256}})
    EXPECT_EQ(large_icon_size(c.reported), c.expected) << c.reported;
}

}  // namespace
}  // namespace mirl::context
