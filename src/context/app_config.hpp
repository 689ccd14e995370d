#pragma once
// The fixed description of the program that the shell is built from: identity, content
// security policy, package icons, the updater's manifest address and key, package facts and
// the default window icon.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/assets.hpp"

namespace mirl::context {

inline constexpr std::string_view PRODUCT_NAME = "Mirl";
inline constexpr std::string_view VERSION = "0.0.12";
inline constexpr std::string_view IDENTIFIER = "com.lumerhoft.mirl";
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";
inline constexpr std::string_view UPDATE_MANIFEST_ADDRESS =
    "https://mirl-desktop-releases.object-store.lumerhoft.example/desktop/latest.json";
// Base64 of the minisign public-key file whose secret key signs the published updates.
inline constexpr std::string_view UPDATE_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUE3OTZDNkMwNUYzMkNFNQpSV1RsTFBNRmJH"
    "eDVtc2tETmI2bk1pckhIVjJzMkptTDQ0RWJ3enI4aWxtQklEV2tYa0VvOTZRZwo=";

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// {"endpoints": [...], "pubkey": "..."}, in that order and nothing else.
nlohmann::ordered_json updater_config_json(const UpdaterConfig& config);

struct SemVer {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::string pre;    // pre-release identifiers after "-", or empty
  std::string build;  // build metadata after "+", or empty
  bool operator==(const SemVer&) const = default;
};

// Strict semantic version 2.0.0: no "v", no leading zeros in numbers.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  bool global_page_api = true;
  std::string content_security_policy;
  std::string frontend_dist;
  std::vector<std::string> icons;
  nlohmann::ordered_json plugins;  // {"updater": UpdaterConfig}
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top first, 4 bytes a pixel
};

struct AppContext {
  AppConfig config;
  EmbeddedAssets assets;
  std::optional<Image> default_window_icon;
  PackageInfo package_info;
};

UpdaterConfig updater_config();
AppConfig app_config();
PackageInfo package_info();

// The program's 256 px icon, compiled in, decoded; none when it can't be decoded.
std::optional<Image> default_window_icon();

// Builds the context; the asset table moves into it.
AppContext app_context(EmbeddedAssets assets);

// Decodes a PNG to 8-bit RGBA; the error is the decoder's text.
std::expected<Image, std::string> decode_png_rgba(std::span<const unsigned char> png);

// The Windows icon rule, kept as a pure function over the bitmaps the system gives:
// 32-bit BGRA pixels and a 1-bit AND mask (rows padded to 32 bits), rows top first.
// When every alpha byte is 0 the mask gives alpha (bit 0: 255, bit 1: 0); then blue and red
// swap. Bitmaps too short for that width and height give an empty result.
std::vector<std::uint8_t> icon_rgba_from_bitmap(std::span<const std::uint8_t> bgra_rows,
                                                std::span<const std::uint8_t> mask_rows, int width,
                                                int height);

// The system's large-icon size, where a value below 1 counts as 32.
int large_icon_size(int reported);

}  // namespace mirl::context
