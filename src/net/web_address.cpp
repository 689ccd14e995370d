#include "net/web_address.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

// The parsing follows the WHATWG URL Standard (the browsers' parser), not RFC 3986: the two
// disagree on backslashes, missing slashes, numeric hosts and IDNA, and the addresses must
// mean what they mean in the web view.

namespace mirl {
namespace {

constexpr std::string_view kNotWebAddress = "That isn't a web address";
constexpr std::string_view kNotHttp = "Use an http or https address";
constexpr std::string_view kNoHost = "That address has no host";

struct ParsedUrl {
  std::string scheme;
  std::string host;  // serialised; empty when the URL has none
  std::optional<std::uint16_t> port;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), to_lower);
  return out;
}

// Length of the Unicode White_Space character that starts (or ends) s in UTF-8, or 0.
std::size_t white_space_at(std::string_view s, bool at_end) {
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = at_end ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kWide) {
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (auto n = white_space_at(s, false)) s.remove_prefix(n);
  while (auto n = white_space_at(s, true)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Values past 2^32 are never valid, so they saturate instead of overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = is_hex(c) ? hex_value(c) : radix;
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= std::uint64_t{1} << (8 * (5 - numbers.size()))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int numbers_seen = 0;
      while (at(p) != -1) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        std::optional<unsigned> part;
        while (is_digit(at(p))) {
          unsigned digit = at(p) - '0';
          if (part == 0u) return std::nullopt;  // no leading zeros
          part = part ? *part * 10 + digit : digit;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    for (std::size_t last = 7; last != 0 && swaps > 0; --last, --swaps) {
      std::swap(address[last], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run ? run : 1;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i >= *compress && i < *compress + best) {
      if (i == *compress) out += i == 0 ? "::" : ":";
      continue;
    }
    std::string piece;
    for (unsigned v = address[i]; v || piece.empty(); v >>= 4)
      piece.insert(piece.begin(), kHex[v & 15]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// UTS #46 ToASCII, non-transitional, without the STD3 rules. A plain ASCII name without
// A-labels maps to its lower case, which the standard allows instead of the full processing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii =
      std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool a_label = std::ranges::any_of(split_dots(domain), [](std::string_view label) {
    return label.size() >= 4 && lower(label.substr(0, 4)) == "xn--";
  });
  if (ascii && !a_label) return lower(domain);
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  char* converted = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || !converted) {
    idn2_free(converted);
    return std::nullopt;
  }
  std::string out(converted);
  idn2_free(converted);
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) {
    // An opaque host: kept as written, only a few characters are refused.
    if (std::ranges::any_of(input, [](char c) { return is_forbidden_host_char(c); })) {
      return std::nullopt;
    }
    return std::string(input);
  }
  auto domain = domain_to_ascii(percent_decode(input));
  if (!domain || domain->empty()) return std::nullopt;
  if (std::ranges::any_of(*domain, [](char c) { return is_forbidden_domain_char(c); })) {
    return std::nullopt;
  }
  if (ends_in_number(*domain)) return parse_ipv4(*domain);
  return domain;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The authority states: user info up to the last '@' is dropped, then host and port.
bool parse_authority(std::string_view authority, bool special, ParsedUrl& url) {
  auto at_sign = authority.rfind('@');
  if (at_sign != std::string_view::npos) {
    authority.remove_prefix(at_sign + 1);
    if (authority.empty()) return false;
  }
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) colon = i;
  }
  auto host_text = authority.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return false;
  if (special && host_text.empty()) return false;
  if (!host_text.empty()) {
    auto host = parse_host(host_text, special);
    if (!host) return false;
    url.host = std::move(*host);
  }
  if (colon == std::string_view::npos) return true;
  auto port_text = authority.substr(colon + 1);
  if (port_text.empty()) return true;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) return false;
    port = port * 10 + (c - '0');
    if (port > 65535) return false;
  }
  if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  return true;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// A file URL's host, when it has one, must be a valid host; its path never fails.
bool parse_file(std::string_view rest, ParsedUrl& url) {
  if (rest.size() < 2 || !is_slash(rest[0], true) || !is_slash(rest[1], true)) return true;
  rest.remove_prefix(2);
  auto host_text = rest.substr(0, rest.find_first_of("/\\?#"));
  bool drive_letter = host_text.size() == 2 && is_alpha(host_text[0]) &&
                      (host_text[1] == ':' || host_text[1] == '|');
  if (host_text.empty() || drive_letter) return true;
  auto host = parse_host(host_text, true);
  if (!host) return false;
  if (*host != "localhost") url.host = std::move(*host);
  return true;
}

std::optional<ParsedUrl> parse_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  // Without a base URL, an input that has no scheme is no URL.
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::size_t end = 1;
  while (end < text.size() && (is_alpha(text[end]) || is_digit(text[end]) || text[end] == '+' ||
                               text[end] == '-' || text[end] == '.')) {
    ++end;
  }
  if (end == text.size() || text[end] != ':') return std::nullopt;

  ParsedUrl url;
  url.scheme = lower(std::string_view(text).substr(0, end));
  std::string_view rest = std::string_view(text).substr(end + 1);

  if (url.scheme == "file") {
    if (!parse_file(rest, url)) return std::nullopt;
    return url;
  }
  bool special = default_port(url.scheme).has_value();
  if (special) {
    // Any run of slashes and backslashes leads to the authority, even none at all.
    rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return url;  // an opaque path, which always parses
  }
  auto authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  if (!parse_authority(authority, special, url)) return std::nullopt;
  return url;
}

}  // namespace

std::expected<std::string, std::string> check_web_address(std::string_view address) {
  std::string text(trim(address));
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto url = parse_url(text);
  if (!url) return std::unexpected(std::string(kNotWebAddress));
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(std::string(kNotHttp));
  if (url->host.empty()) return std::unexpected(std::string(kNoHost));
  std::string origin = url->scheme + "://" + url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

}  // namespace mirl
