#pragma once
// Status codes as people read them: the number and its standard reason phrase.

#include <optional>
#include <string>
#include <string_view>

namespace mirl::net {

// The registered reason phrase of a status code, or none for a code without one.
std::optional<std::string_view> reason_phrase(int status);

// "500 Internal Server Error"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

}  // namespace mirl::net
