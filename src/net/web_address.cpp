#include "net/web_address.hpp"

#include "net/url.hpp"

namespace mirl {
namespace {

constexpr std::string_view kNotWebAddress = "That isn't a web address";
constexpr std::string_view kNotHttp = "Use an http or https address";
constexpr std::string_view kNoHost = "That address has no host";

// A code point of Unicode's White_Space at the start of the UTF-8 text: its length in bytes,
// else 0.
std::size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char first = byte(0);
  // ASCII space, or tab through carriage return. Of the two-byte forms, only C2 85 and C2 A0
  // count.
  if (first == ' ' || (first >= 0x09 && first <= 0x0d)) return 1;
  if (text.size() >= 2 && first == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (text.size() < 3) return 0;
  if ((first & 0xf0) != 0xe0 || (byte(1) & 0xc0) != 0x80 || (byte(2) & 0xc0) != 0x80) return 0;
  // Decodes a three-byte sequence. E2 80 AF gives 0x2000 | 0 | 0x2F = 0x202F.
  const char32_t point = ((first & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
  const bool white = point == 0x1680 || (point >= 0x2000 && point <= 0x200a) || point == 0x2028 ||
                     point == 0x2029 || point == 0x202f || point == 0x205f || point == 0x3000;
  return white ? 3 : 0;
}

// The same at the end of the text.
std::size_t trailing_white_space(std::string_view text) {
  // Tries the last 1, 2 and then 3 bytes, and a match must use exactly that many. A lone
  // continuation byte at the end therefore never counts.
  for (std::size_t length : {1, 2, 3}) {
    if (text.size() < length) break;
    if (leading_white_space(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t length = leading_white_space(text)) text.remove_prefix(length);
  while (std::size_t length = trailing_white_space(text)) text.remove_suffix(length);
  return text;
}

std::expected<std::string, std::string> check_web_address(std::string_view address) {
  std::string text(trim_white_space(address));
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto url = net::parse_url(text);
  if (!url) return std::unexpected(std::string(kNotWebAddress));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(std::string(kNotHttp));
  }
  auto origin = url->origin();
  // A set origin implies a host, so host is dereferenced only when the origin exists. An empty
  // host text is still refused.
  if (!origin || url->host->text.empty()) return std::unexpected(std::string(kNoHost));
  return *origin;
}

}  // namespace mirl
