#pragma once
// Hosts as a browser reads them (the WHATWG URL Standard's host parser): domains through
// UTS #46 to their ASCII form, IPv4 in every numeric form, IPv6, and the opaque hosts of
// other schemes.

#include <optional>
#include <string>
#include <string_view>

namespace mirl::net {

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  std::string text;  // serialised: lower-case ASCII domain, dotted IPv4, bracketed IPv6
};

// `special` is whether the URL's scheme is one of http, https, ws, wss, ftp and file. None
// when the text is no valid host; an empty text is an empty host only when not special.
std::optional<Host> parse_host(std::string_view input, bool special);

// UTS #46 ToASCII with the URL Standard's options; none on failure or an empty result.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace mirl::net
