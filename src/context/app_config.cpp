/*
 * Assembles the application's configuration, package information and default window icon, along
 * with the helpers they need. parse_semver checks the compiled-in version string, and package_info
 * throws when it is not a semantic version. decode_png_rgba turns the embedded icon into RGBA
 * pixels; if that fails, windows simply get no icon of their own. icon_rgba_from_bitmap converts a
 * BGRA bitmap with a 1-bit mask into the same RGBA layout, and app_context calls the builders
 * together.
 */
#include "context/app_config.hpp"

#include <spng.h>

#include <charconv>
#include <memory>
#include <stdexcept>

namespace mirl::embedded {
std::span<const unsigned char> app_icon_png();
}

namespace mirl::context {
namespace {

constexpr std::string_view DESCRIPTION =
    "Mirl on the desktop: the web app in a native shell, a menu bar or tray icon, lending this "
    "computer, and on the Mac the notch companion";

// Refuses pictures larger than any icon, so a broken file can't ask for gigabytes.
constexpr std::uint32_t MAX_ICON_SIDE = 4096;

bool is_alnum_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Accepts only plain digits without a leading zero: 0 and 42 pass, while 042 and +4 fail.
// from_chars reports values beyond the unsigned long long range as an error, which also gives
// none.
std::optional<unsigned long long> parse_number(std::string_view text) {
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones in a pre-release have no
// leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  // Splits at each dot, so an empty text or a leading, trailing or doubled dot all fail. In a
  // pre-release rc.01 fails on 01, while in build metadata b.01 passes.
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_alnum_or_hyphen(c)) return false;
    if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// ordered_json keeps keys in insertion order, so endpoints comes before pubkey.
nlohmann::ordered_json updater_config_json(const UpdaterConfig& config) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["endpoints"] = config.endpoints;
  json["pubkey"] = config.pubkey;
  return json;
}

// Strips build metadata at the first '+', then the pre-release at the first '-' of the rest, then
// reads three dotted numbers. 1.2.3-rc.1+b5 gives build b5, pre-release rc.1 and 1, 2, 3. A later
// hyphen, as in 1.0.0-rc-1, stays part of the pre-release.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
    version.pre = std::string(text.substr(hyphen + 1));
    if (!valid_identifiers(version.pre, true)) return std::nullopt;
    text = text.substr(0, hyphen);
  }
  unsigned long long* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return version;
}

UpdaterConfig updater_config() {
  return {.endpoints = {std::string(UPDATE_MANIFEST_ADDRESS)},
          .pubkey = std::string(UPDATE_PUBLIC_KEY)};
}

AppConfig app_config() {
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
  plugins["updater"] = updater_config_json(updater_config());
  return {
      .product_name = std::string(PRODUCT_NAME),
      .version = std::string(VERSION),
      .identifier = std::string(IDENTIFIER),
      .global_page_api = true,
      .content_security_policy = std::string(CONTENT_SECURITY_POLICY),
      .frontend_dist = "../ui",
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"},
      .plugins = std::move(plugins),
  };
}

PackageInfo package_info() {
  auto version = parse_semver(VERSION);
  if (!version) throw std::logic_error("the program's version is not a semantic version");
  return {
      .name = std::string(PRODUCT_NAME),
      .version = *version,
      .authors = {},
      .description = std::string(DESCRIPTION),
      .package_name = "mirl-desktop",
  };
}

// The context is freed by the unique_ptr on every return. Image limits are set before the buffer,
// so an oversized header is refused before pixels are allocated. The RGBA8 size is width × height
// × 4, e.g. 32 × 32 gives 4096 bytes. SPNG_DECODE_TRNS applies a tRNS chunk's transparency to the
// alpha channel.
std::expected<Image, std::string> decode_png_rgba(std::span<const unsigned char> png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) return std::unexpected(std::string("out of memory"));
  auto failed = [](int code) { return std::unexpected(std::string(spng_strerror(code))); };
  if (int code = spng_set_image_limits(ctx.get(), MAX_ICON_SIDE, MAX_ICON_SIDE))
    return failed(code);
  if (int code = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return failed(code);
  spng_ihdr header{};
  if (int code = spng_get_ihdr(ctx.get(), &header)) return failed(code);
  std::size_t size = 0;
  if (int code = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return failed(code);
  Image image{.width = static_cast<int>(header.width),
              .height = static_cast<int>(header.height),
              .rgba = std::vector<std::uint8_t>(size)};
  if (int code =
          spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return failed(code);
  return image;
}

std::optional<Image> default_window_icon() {
  auto image = decode_png_rgba(embedded::app_icon_png());
  if (!image) return std::nullopt;  // windows then show the system's default icon
  return std::move(*image);
}

// Returns an empty vector for non-positive sizes or for a bitmap shorter than width × height × 4.
// It does the same when the mask is needed and its rows are too short. Only the first width ×
// height pixels are read, in the row order given.
std::vector<std::uint8_t> icon_rgba_from_bitmap(std::span<const std::uint8_t> bgra_rows,
                                                std::span<const std::uint8_t> mask_rows, int width,
                                                int height) {
  if (width <= 0 || height <= 0) return {};
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  if (bgra_rows.size() < w * h * 4) return {};
  std::vector<std::uint8_t> pixels(bgra_rows.begin(), bgra_rows.begin() + w * h * 4);

  // A bitmap whose alpha bytes are all zero carries no alpha, so transparency comes from the mask.
  // A single nonzero alpha keeps the bitmap's own.
  bool no_alpha = true;
  for (std::size_t i = 3; i < pixels.size(); i += 4)
    if (pixels[i] != 0) {
      no_alpha = false;
      break;
    }
  if (no_alpha) {
    // Mask rows hold 1 bit per pixel, padded to 32-bit words: width 48 gives (48 + 31) / 32 × 4 =
    // 8 bytes. The high bit is the leftmost pixel, and a set bit means transparent.
    const std::size_t mask_stride = (w + 31) / 32 * 4;
    if (mask_rows.size() < mask_stride * h) return {};
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        bool transparent = (mask_rows[y * mask_stride + x / 8] >> (7 - x % 8)) & 1;
        pixels[(y * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
  }
  // Swaps blue and red in each pixel, turning BGRA into RGBA.
  for (std::size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  return pixels;
}

// A reported size below 1 falls back to 32.
int large_icon_size(int reported) { return reported < 1 ? 32 : reported; }

// package_info may throw, so building the context can throw too.
AppContext app_context(EmbeddedAssets assets) {
  return {
      .config = app_config(),
      .assets = std::move(assets),
      .default_window_icon = default_window_icon(),
      .package_info = package_info(),
  };
}

}  // namespace mirl::context
