#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirl::net {

// The host of an address in origin form ("scheme://host[:port]"); an IPv6 host keeps its
// brackets. None when the text has no "://" or no host.
std::optional<std::string> origin_host(std::string_view address);

}  // namespace mirl::net
