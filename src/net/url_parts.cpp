/*
 * Decodes form-encoded queries and repairs UTF-8. query_pairs splits the query at each '&' and at
 * the first '=' of each pair. form_decode turns '+' and escapes into bytes, and utf8_lossy then
 * replaces whatever is not valid UTF-8. A decoded escape therefore cannot leave broken text
 * behind.
 */
#include "net/url_parts.hpp"

#include <cstdint>

#include "platform/platform.hpp"

namespace mirl::net {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t length = platform::utf8_sequence_length(bytes);
    // A length of 0 marks an invalid sequence. Only one byte is replaced and the scan resumes at
    // the next, so each bad byte becomes its own U+FFFD.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      length = 1;
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Counts every byte that is not a continuation byte (10xxxxxx): "é" is two bytes and counts
    // once.
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs, as in "a&&b" or after a trailing '&', are skipped. "k" without '=' gives an
    // empty value.
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    std::string_view key = pair.substr(0, equals);
    std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    pairs.emplace_back(form_decode(key), form_decode(value));
  }
  return pairs;
}

}  // namespace mirl::net
