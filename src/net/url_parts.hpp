#pragma once
// Form-encoded query pairs and the UTF-8 helpers that reading them needs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirl::net {

// The pairs of a form-encoded query, in order: "+" is a blank, percent escapes are decoded,
// and bytes that aren't UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The number of Unicode scalar values of valid UTF-8 text.
std::size_t scalar_count(std::string_view text);

}  // namespace mirl::net
