/*
 * Builds content-security-policy hash sources: the text is normalised so each CR LF becomes LF,
 * hashed with SHA-256 through OpenSSL and Base64-encoded into a quoted source.
 * inline_script_hashes finds script elements by a case-insensitive text scan rather than a full
 * HTML parse. It hashes the body of each element whose start tag names no src.
 */
#include "context/script_hash.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace mirl::context {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Case-insensitive search starting at from; a start past the end is clamped to the end, which
// gives npos.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())),
                           text.end(), needle.begin(), needle.end(),
                           [](char a, char b) { return lower(a) == lower(b); });
  return found == text.end() ? std::string_view::npos
                             : static_cast<std::size_t>(found - text.begin());
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the attributes of a start tag (the text between "<script" and ">") name src.
bool has_src(std::string_view attributes) {
  // Counts src only as a whole attribute name: it must come at the start or after whitespace, and
  // be followed by the end, whitespace, '=' or '/'. So "data-src" and "srcset" don't count.
  for (std::size_t at = find_ci(attributes, "src", 0); at != std::string_view::npos;
       at = find_ci(attributes, "src", at + 1)) {
    const bool starts = at == 0 || is_space(attributes[at - 1]);
    const std::size_t end = at + 3;
    const bool ends = end == attributes.size() || is_space(attributes[end]) ||
                      attributes[end] == '=' || attributes[end] == '/';
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::string lf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone CR is kept: "a\r\nb" becomes "a\nb", while "a\rb" stays as it is.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string script_hash(std::string_view script) {
  const std::string text = lf_line_ends(script);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  // Base64 of the 32-byte digest is 44 characters; the extra byte holds the NUL that
  // EVP_EncodeBlock writes, which written leaves out.
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), written) + "'";
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  for (std::size_t at = find_ci(html, "<script", 0); at != std::string_view::npos;
       at = find_ci(html, "<script", at + 1)) {
    // Points just past "<script"; a following letter, as in "<scripts", skips the match. An
    // unclosed start tag or a missing "</script" stops the scan. Scanning resumes at the close
    // tag, so "<script" text inside a body is never taken as a new element.
    const std::size_t name_end = at + 7;
    if (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '>') continue;
    const std::size_t tag_end = html.find('>', name_end);
    if (tag_end == std::string_view::npos) break;
    const std::size_t close = find_ci(html, "</script", tag_end + 1);
    if (close == std::string_view::npos) break;
    if (!has_src(html.substr(name_end, tag_end - name_end)))
      hashes.push_back(script_hash(html.substr(tag_end + 1, close - tag_end - 1)));
    at = close;
  }
  return hashes;
}

}  // namespace mirl::context
