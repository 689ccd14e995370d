/*
 * Serves the built-in pages out of the compressed table. serve_asset checks that the path is a
 * plain key, looks it up, Brotli-decompresses it under the size cap and types it by extension. For
 * HTML it then finds the end of the <head> start tag and inserts a meta element carrying the page
 * policy, whose script-src gets the table's file-script hashes plus that page's inline-script
 * hashes. A refused path, a missing or broken entry, and a page with no head all give none.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "context/app_config.hpp"

namespace mirl::context {
namespace {

// serve_asset compares against this exact text to decide whether the policy is injected, so
// content_type_for must return the same string for ".html".
constexpr std::string_view HTML_TYPE = "text/html; charset=utf-8";

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Only plain table keys: anything a browser or a server could read two ways is refused.
bool plain_path(std::string_view path) {
  // Examples: "/connect.html" passes; "/a//b", "/../x", "/.hidden", "/a%2e", "/a?x" and "/a b" are
  // refused, since a space and control bytes fall below 0x21.
  if (path.empty() || path.front() != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  if (path.find("/.") != std::string_view::npos) return false;
  return std::none_of(path.begin(), path.end(), [](char c) {
    return c == '%' || c == '?' || c == '#' || c == '\\' || static_cast<unsigned char>(c) < 0x21;
  });
}

// Streams through a 16 KiB buffer, appending each chunk, and stops at once when output passes
// MAX_ASSET_SIZE. Only a finished stream that used every input byte counts: bytes after the
// stream, a decoder error, or a stream that is cut short all give none.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  std::uint8_t chunk[16384];
  for (;;) {
    std::uint8_t* next_out = chunk;
    std::size_t available_out = sizeof chunk;
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    if (out.size() > MAX_ASSET_SIZE) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
      return available_in == 0 ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input that ends before the stream does
  }
}

// Escapes only what can end or break a double-quoted attribute value; the single quotes of the
// policy stay as they are.
std::string attribute_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Just after the ">" of the document's <head> start tag.
std::optional<std::size_t> head_content_start(std::string_view html) {
  // Scans each '<' in order. A comment is skipped whole, and an unclosed comment ends the search.
  // For any other '<', the four letters after it are compared to "head" without regard to case,
  // and the next byte must be '>' or HTML whitespace, so "<header>" and "<head-x>" are passed
  // over. A '<' with fewer than six bytes left ends the search with none.
  for (std::size_t at = 0; (at = html.find('<', at)) != std::string_view::npos; ++at) {
    if (html.substr(at).starts_with("<!--")) {  // a <head> in a comment is no head
      at = html.find("-->", at + 4);
      if (at == std::string_view::npos) return std::nullopt;
      continue;
    }
    if (html.size() - at < 6) return std::nullopt;
    std::string name;
    for (std::size_t i = 1; i <= 4; ++i)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[at + i])));
    const char after = html[at + 5];
    if (name == "head" && (after == '>' || after == ' ' || after == '\t' || after == '\n' ||
                           after == '\r' || after == '\f')) {
      const auto end = html.find('>', at + 5);
      if (end == std::string_view::npos) return std::nullopt;
      return end + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

// Example: hashes {"'sha256-A'", "'sha256-B'"} turn "script-src 'self';" into "script-src 'self'
// 'sha256-A' 'sha256-B';". With no hashes, or without the directive, the base policy comes back
// unchanged.
std::string page_policy(std::span<const std::string> script_hashes) {
  std::string policy(CONTENT_SECURITY_POLICY);
  constexpr std::string_view directive = "script-src 'self'";
  const auto at = policy.find(directive);
  if (at == std::string::npos) return policy;
  std::string sources;
  for (const auto& hash : script_hashes) sources += " " + hash;
  policy.insert(at + directive.size(), sources);
  return policy;
}

std::string content_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return std::string(HTML_TYPE);
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view path) {
  if (!plain_path(path)) return std::nullopt;
  auto found = assets.files.find(path);
  if (found == assets.files.end()) return std::nullopt;
  auto bytes = decompress(found->second);
  if (!bytes) return std::nullopt;
  ServedAsset served{.bytes = std::move(*bytes), .content_type = content_type_for(path)};
  if (served.content_type != HTML_TYPE) return served;

  auto head = head_content_start(served.bytes);
  if (!head) return std::nullopt;
  // The file-script hashes come first, then the page's own; a page with no entry in inline_hashes
  // uses only the former.
  std::vector<std::string> hashes = assets.script_hashes;
  if (auto inline_hashes = assets.inline_hashes.find(path);
      inline_hashes != assets.inline_hashes.end()) {
    hashes.insert(hashes.end(), inline_hashes->second.begin(), inline_hashes->second.end());
  }
  served.bytes.insert(*head, "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                 attribute_text(page_policy(hashes)) + "\">");
  return served;
}

}  // namespace mirl::context
