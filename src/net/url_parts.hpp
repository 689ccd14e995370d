#pragma once
// The few pieces of an address that the navigation handlers look at, and form-encoded
// query pairs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirl::net {

struct UrlParts {
  std::string scheme;               // lower-cased
  std::optional<std::string> host;  // as written; none without "//"
  std::string query;                // after "?", before "#"
};

// None when the text has no scheme.
std::optional<UrlParts> url_parts(std::string_view url);

// The pairs of a form-encoded query, in order: "+" is a blank, percent escapes are decoded,
// and bytes that aren't UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The number of Unicode scalar values of valid UTF-8 text.
std::size_t scalar_count(std::string_view text);

}  // namespace mirl::net
