#pragma once
// The program's texts are templates with "{}" holes, filled in order; and what the user pasted
// is taken without the white space around it.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mirl {

// Replaces each "{}" of the template with the next value; extra holes stay as they are.
inline std::string fill(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t at = 0; at < text.size();) {
    if (value != values.end() && text.compare(at, 2, "{}") == 0) {
      out += *value++;
      at += 2;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// A code point of Unicode's White_Space at the start of the UTF-8 text: its length in bytes,
// else 0.
inline std::size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char first = byte(0);
  if (first == ' ' || (first >= 0x09 && first <= 0x0d)) return 1;
  if (text.size() >= 2 && first == 0xc2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (text.size() < 3) return 0;
  if ((first & 0xf0) != 0xe0 || (byte(1) & 0xc0) != 0x80 || (byte(2) & 0xc0) != 0x80) return 0;
  const char32_t point = ((first & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
  const bool white = point == 0x1680 || (point >= 0x2000 && point <= 0x200a) || point == 0x2028 ||
                     point == 0x2029 || point == 0x202f || point == 0x205f || point == 0x3000;
  return white ? 3 : 0;
}

// The same at the end of the text.
inline std::size_t trailing_white_space(std::string_view text) {
  for (std::size_t length : {1, 2, 3}) {
    if (text.size() < length) break;
    if (leading_white_space(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

// The text without Unicode white space at either end (a pasted link often brings a no-break
// space or a line end along).
inline std::string_view trim_white_space(std::string_view text) {
  while (std::size_t length = leading_white_space(text)) text.remove_prefix(length);
  while (std::size_t length = trailing_white_space(text)) text.remove_suffix(length);
  return text;
}

}  // namespace mirl
