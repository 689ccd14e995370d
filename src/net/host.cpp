/*
 * Turns the host part of a URL into a typed, serialised Host. Bracketed text is parsed by
 * parse_ipv6 into eight 16-bit pieces and written back with the longest zero run compressed. Hosts
 * of non-special schemes are only checked for forbidden characters and percent-encoded by
 * opaque_host. Special hosts are percent-decoded, made lossy UTF-8, run through ICU's UTS #46
 * ToASCII, and checked for forbidden domain characters; a domain whose last label looks numeric
 * must then parse as IPv4. The ICU converter is opened once and shared by every call for the life
 * of the program.
 */
#include "net/host.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "net/url_parts.hpp"

namespace mirl::net {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Always returns at least one part: "" gives {""} and "a." gives {"a", ""}; on the last part dot
// is npos and substr clamps the length to the rest.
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
  // "0x" alone leaves an empty string and parses as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    // A character that isn't hex gets the radix itself so the next check rejects it, as does '9'
    // in "09" under radix 8.
    int digit = is_hex(c) ? hex_value(c) : radix;
    if (digit >= radix) return std::nullopt;
    // The clamp at 2^40 keeps value * 16 + 15 within 64 bits, and 2^40 is above any number
    // parse_ipv4 accepts.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // A single trailing dot is ignored, so "1.2.3.4." still ends in a number; "" alone does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // Plain digits count even when parse_ipv4_number rejects them ("09"), so such hosts fail as IPv4
  // rather than pass as domains.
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
  // With n numbers the last fills 5 - n bytes: in "1.2.3" the 3 must be below 2^16.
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
  // The piece index at which "::" stood; pieces after it are moved to the end below.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
  };
  // A leading colon must be the start of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // The previous piece's colon was already consumed, so a colon here is the second of "::".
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
      // Rewinds over the digits read as hex so they are read again as a decimal IPv4 number.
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
          // A part already holding 0 that meets another digit has a leading zero.
          if (part == 0u) return std::nullopt;  // no leading zeros
          part = part ? *part * 10 + digit : digit;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        // Two numbers fill one piece, so four numbers fill the last two pieces.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is rejected.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    // Moves the pieces after compress to the end; "1::2" has pieces 1 at 0 and 2 at 2, and the 2
    // is swapped to 7, leaving zeros between.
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
  // Starting at 1 means a lone zero piece is never compressed; the strict > below keeps the first
  // of equal runs.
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
      // A run at the start needs both colons; elsewhere the previous piece has already written
      // one.
      if (i == *compress) out += i == 0 ? "::" : ":";
      continue;
    }
    std::string piece;
    // Writes hex digits without leading zeros; a zero piece still gets "0".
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
    // A '%' without two hex digits after it is kept as it is.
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
  // The explicit length of 17 keeps the leading NUL in the view.
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Kept as written but for controls and bytes outside ASCII, which are percent-encoded.
std::string opaque_host(std::string_view input) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : input) {
    // DEL and every byte from 0x80 up are encoded, each byte on its own.
    if (c < 0x20 || c > 0x7E) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The options the URL Standard asks for: CheckBidi and CheckJoiners on, non-transitional,
// without the STD3 rules. ICU always checks hyphens and lengths; those errors are dropped
// below (CheckHyphens and VerifyDnsLength are off).
const UIDNA* url_idna() {
  // Opened on the first call only; if opening fails the pointer stays null and every later
  // domain_to_ascii call fails.
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? opened : nullptr);
  }();
  return idna.get();
}

constexpr std::uint32_t IGNORED_IDNA_ERRORS =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* idna = url_idna();
  if (!idna || domain.size() > INT32_MAX) return std::nullopt;
  // On U_BUFFER_OVERFLOW_ERROR ICU returns the length it needs, so the second attempt is sized
  // exactly.
  std::string out(std::max<std::size_t>(domain.size(), 64), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
        static_cast<std::int32_t>(std::min<std::size_t>(out.size(), INT32_MAX)), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // Only the errors outside IGNORED_IDNA_ERRORS reject a domain; an empty result is rejected
    // too.
    if (U_FAILURE(status) || (info.errors & ~IGNORED_IDNA_ERRORS) != 0 || length <= 0) {
      return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

std::optional<Host> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    // Brackets are stripped before parsing; the serialised form puts them back.
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::ipv6, serialize_ipv6(*address)};
  }
  if (!special) {
    if (std::ranges::any_of(input, [](char c) { return is_forbidden_host_char(c); })) {
      return std::nullopt;
    }
    // Only non-special schemes allow an empty host.
    if (input.empty()) return Host{HostKind::empty, ""};
    return Host{HostKind::opaque, opaque_host(input)};
  }
  if (input.empty()) return std::nullopt;
  // Percent-decoding comes before ToASCII, so "%41" is mapped as "A" and lower-cased.
  auto domain = domain_to_ascii(utf8_lossy(percent_decode(input)));
  if (!domain) return std::nullopt;
  if (std::ranges::any_of(*domain, [](char c) { return is_forbidden_domain_char(c); })) {
    return std::nullopt;
  }
  // A last label that looks numeric makes the whole host IPv4 or invalid, never a domain.
  if (ends_in_number(*domain)) {
    auto address = parse_ipv4(*domain);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, std::move(*address)};
  }
  return Host{HostKind::domain, std::move(*domain)};
}

}  // namespace mirl::net
