#pragma once
// The program's texts are templates with "{}" holes, filled in order.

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

}  // namespace mirl
