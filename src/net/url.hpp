#pragma once
// Absolute URLs parsed and written back as a browser does (the WHATWG URL Standard, without a
// base URL): the same text means the same address here and in the web view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/host.hpp"

namespace mirl::net {

struct Url {
  std::string scheme;  // lower-cased
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;       // none when it is the scheme's default
  std::optional<std::string> opaque_path;  // "mailto:…", "about:…": the path as one text
  std::vector<std::string> path;           // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The serialised URL.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; none for the opaque origins of
  // every other scheme, which equal no other origin.
  std::optional<std::string> origin() const;
};

// None when the text is no absolute URL.
std::optional<Url> parse_url(std::string_view input);

// The port a special scheme leaves out; none for the other schemes and for file.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace mirl::net
