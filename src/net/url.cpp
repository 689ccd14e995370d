/*
 * Parses absolute URL text into a Url and writes it back out. parse_url trims the input, drops
 * tabs and line breaks, repairs the UTF-8 and reads the scheme. It then splits off the fragment
 * and the query, and hands the rest to one of four paths: parse_file for file URLs,
 * parse_authority and parse_path for the special schemes and for "//" forms, parse_path alone for
 * a leading "/", or a single opaque path otherwise. Each part is percent-encoded with its own set
 * as it is stored, and parse_path resolves dot segments as it goes. href therefore only joins the
 * stored texts.
 */
#include "net/url.hpp"

#include <algorithm>

#include "net/url_parts.hpp"

namespace mirl::net {
namespace {

// The characters each part of a URL percent-encodes besides controls and non-ASCII.
constexpr std::string_view FRAGMENT_SET = " \"<>`";
constexpr std::string_view QUERY_SET = " \"#<>";
// Only special schemes also encode the apostrophe in the query.
constexpr std::string_view SPECIAL_QUERY_SET = " \"#<>'";
constexpr std::string_view PATH_SET = " \"#<>?`{}";
// The userinfo set also holds the characters that would otherwise split the authority or the path.
constexpr std::string_view USERINFO_SET = " \"#<>?`{}/:;=@[\\]^|";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Works byte by byte, so a multi-byte character becomes one escape per byte: U+00E9 (bytes C3 A9)
// becomes "%C3%A9". '%' is in no set, so existing escapes such as "%41" pass through unchanged.
void percent_encode(std::string& out, std::string_view text, std::string_view set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || set.find(ch) != std::string_view::npos) {
      out += '%';
      // High nibble, then low nibble. For example, 0x1F gives "%1F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string encoded(std::string_view text, std::string_view set) {
  std::string out;
  percent_encode(out, text, set);
  return out;
}

bool is_special(std::string_view scheme) {
  // file plus every scheme with a default port: http, https, ws, wss and ftp.
  return scheme == "file" || default_port(scheme).has_value();
}

// A backslash separates segments only in special schemes. "foo:/a\b" keeps "a\b" as one segment.
bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// "C:" or "C|"; parse_path stores the second form as "C:".
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Dot segments are matched after encoding, so any mix of "." and "%2e" in either case counts. The
// size test rejects everything else before copying.
bool is_double_dot(std::string_view s) {
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string lowered(s);
  std::ranges::transform(lowered, lowered.begin(), to_lower);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

void shorten_path(Url& url) {
  // A file path holding only a drive letter keeps it, so ".." can't climb above "C:".
  if (url.scheme == "file" && url.path.size() == 1 && url.path[0].size() == 2 &&
      is_alpha(url.path[0][0]) && url.path[0][1] == ':') {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// The path state: segments split at slashes (and backslashes for special schemes), with "."
// and ".." resolved as they come.
void parse_path(Url& url, std::string_view text, bool special) {
  // Each pass takes one segment up to the next slash. "a/./b/../c" gives "a", skips ".", pushes
  // "b", pops it for "..", and pushes "c", leaving ["a", "c"].
  for (;;) {
    std::size_t end = 0;
    while (end < text.size() && !is_slash(text[end], special)) ++end;
    bool at_end = end == text.size();
    std::string segment = encoded(text.substr(0, end), PATH_SET);
    if (is_double_dot(segment)) {
      shorten_path(url);
      // A final "." or ".." still leaves an empty last segment, so "a/.." serialises with its
      // trailing slash, as "/".
      if (at_end) url.path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (at_end) url.path.emplace_back();
    } else {
      if (url.scheme == "file" && url.path.empty() && is_drive_letter(segment)) segment[1] = ':';
      url.path.push_back(std::move(segment));
    }
    if (at_end) return;
    text.remove_prefix(end + 1);
  }
}

bool parse_authority(Url& url, std::string_view authority, bool special) {
  // The last '@' ends the userinfo, so "a@b@host" gives username "a%40b" and host "host".
  if (auto at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
    std::string* part = &url.username;
    for (char c : authority.substr(0, at_sign)) {
      // Only the first colon splits username from password. Later colons stay in the password,
      // encoded as "%3A".
      if (c == ':' && part == &url.username) {
        part = &url.password;
      } else if (c == '@') {
        *part += "%40";
      } else {
        percent_encode(*part, std::string_view(&c, 1), USERINFO_SET);
      }
    }
    authority.remove_prefix(at_sign + 1);
    // An '@' with nothing after it leaves no host, which fails.
    if (authority.empty()) return false;
  }
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  // The first colon outside brackets starts the port. "[::1]:8080" splits at index 5.
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  auto host_text = authority.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return false;
  auto host = parse_host(host_text, special);
  if (!host) return false;
  url.host = std::move(*host);
  if (colon == std::string_view::npos) return true;
  auto port_text = authority.substr(colon + 1);
  // "host:" with an empty port text is accepted without a port.
  if (port_text.empty()) return true;
  std::uint32_t port = 0;
  // The value is checked after every digit, so a long run of digits fails at 65536 before the
  // uint32 can overflow.
  for (char c : port_text) {
    if (!is_digit(c)) return false;
    port = port * 10 + (c - '0');
    if (port > 65535) return false;
  }
  if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  return true;
}

bool parse_file(Url& url, std::string_view rest) {
  url.host = Host{HostKind::empty, ""};
  if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
    rest.remove_prefix(2);
    auto host_text = rest.substr(0, std::min(rest.find_first_of("/\\"), rest.size()));
    if (is_drive_letter(host_text)) {
      parse_path(url, rest, true);
      return true;
    }
    if (!host_text.empty()) {
      auto host = parse_host(host_text, true);
      if (!host) return false;
      if (host->text != "localhost") url.host = std::move(*host);
    }
    // Skips the host and the slash after it, so the path parse starts at the first segment.
    rest.remove_prefix(host_text.size());
    if (!rest.empty()) rest.remove_prefix(1);
  } else if (!rest.empty() && is_slash(rest[0], true)) {
    rest.remove_prefix(1);
  }
  parse_path(url, rest, true);
  return true;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view input) {
  // Trims C0 controls and spaces from both ends. Tabs and line breaks inside the text are then
  // removed entirely.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string without_breaks;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') without_breaks += c;
  }
  // Invalid UTF-8 becomes U+FFFD here, before any part is percent-encoded.
  const std::string text = utf8_lossy(without_breaks);

  // Without a base URL, an input that has no scheme is no URL.
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  // A letter, then letters, digits, '+', '-' or '.'. "example.com" has no ':' after them and is
  // rejected.
  std::size_t end = 1;
  while (end < text.size() && (is_alpha(text[end]) || is_digit(text[end]) || text[end] == '+' ||
                               text[end] == '-' || text[end] == '.')) {
    ++end;
  }
  if (end == text.size() || text[end] != ':') return std::nullopt;

  Url url;
  url.scheme = text.substr(0, end);
  std::ranges::transform(url.scheme, url.scheme.begin(), to_lower);
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(text).substr(end + 1);

  // Whatever the scheme, the first "#" starts the fragment and a "?" before it the query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is cut first, so a '?' after '#' stays in it: "x:a#b?c" gives fragment "b?c"
    // and no query.
    url.fragment = encoded(rest.substr(hash + 1), FRAGMENT_SET);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = encoded(rest.substr(question + 1), special ? SPECIAL_QUERY_SET : QUERY_SET);
    rest = rest.substr(0, question);
  }

  if (url.scheme == "file") {
    if (!parse_file(url, rest)) return std::nullopt;
    return url;
  }
  if (special) {
    // Any run of slashes and backslashes leads to the authority, even none at all.
    rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
    auto authority = rest.substr(0, std::min(rest.find_first_of("/\\"), rest.size()));
    if (!parse_authority(url, authority, true)) return std::nullopt;
    rest.remove_prefix(authority.size());
    if (!rest.empty()) rest.remove_prefix(1);
    parse_path(url, rest, true);
    return url;
  }
  // Non-special schemes take an authority only after exactly "//", and end it at a forward slash
  // only.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto authority = rest.substr(0, std::min(rest.find('/'), rest.size()));
    if (!parse_authority(url, authority, false)) return std::nullopt;
    rest.remove_prefix(authority.size());
    if (rest.empty()) return url;
    parse_path(url, rest.substr(1), false);
    return url;
  }
  if (rest.starts_with('/')) {
    parse_path(url, rest.substr(1), false);
    return url;
  }
  // The empty set encodes only controls and non-ASCII, so "mailto:a b" keeps its space.
  url.opaque_path = encoded(rest, "");
  return url;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->text;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += *opaque_path;
  } else {
    // Without a host, a path starting with an empty segment would write "//" and read back as a
    // host. "web+x:/.//p" has path ["", "p"] and writes back as "web+x:/.//p".
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::string> Url::origin() const {
  // Only schemes with a default port have a tuple origin, so file URLs get none.
  if (!default_port(scheme) || !host) return std::nullopt;
  std::string out = scheme + "://" + host->text;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace mirl::net
