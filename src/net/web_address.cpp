#include "net/web_address.hpp"

#include "net/url.hpp"

namespace mirl {
namespace {

constexpr std::string_view kNotWebAddress = "That isn't a web address";
constexpr std::string_view kNotHttp = "Use an http or https address";
constexpr std::string_view kNoHost = "That address has no host";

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

}  // namespace

std::expected<std::string, std::string> check_web_address(std::string_view address) {
  std::string text(trim(address));
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto url = net::parse_url(text);
  if (!url) return std::unexpected(std::string(kNotWebAddress));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(std::string(kNotHttp));
  }
  auto origin = url->origin();
  if (!origin || url->host->text.empty()) return std::unexpected(std::string(kNoHost));
  return *origin;
}

}  // namespace mirl
