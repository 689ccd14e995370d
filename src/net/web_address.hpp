#pragma once
// The check every server address a user types or configures passes before the program uses
// it: parsed as a browser would (the WHATWG URL Standard), reduced to its origin.

#include <expected>
#include <string>
#include <string_view>

namespace mirl {

// "scheme://host[:port]" with the port only when it is not the scheme's default, or one of
// "That isn't a web address", "Use an http or https address", "That address has no host".
// An address without "://" is taken as http.
std::expected<std::string, std::string> check_web_address(std::string_view address);

// The text without Unicode White_Space at either end: what a user pastes (an address, a link)
// often brings a no-break space or a line end along.
std::string_view trim_white_space(std::string_view text);

}  // namespace mirl
