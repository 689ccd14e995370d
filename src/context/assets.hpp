#pragma once
// The built-in pages: a table of Brotli-compressed files by path ("/connect.html"), made from
// ui/ when the program is built, with the hash sources of its scripts; and their serving.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirl::context {

// The pages are served at "mirl://app/<file>"; every page on the scheme is a local page.
inline constexpr std::string_view PAGE_SCHEME = "mirl";
inline constexpr std::string_view PAGE_HOST = "app";

// No built-in file comes near it; a broken table entry can't ask for more.
inline constexpr std::size_t MAX_ASSET_SIZE = 16 * 1024 * 1024;

struct EmbeddedAssets {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;  // Brotli bytes
  // "'sha256-…'" of every script file, over its text with CR LF taken as LF.
  std::vector<std::string> script_hashes;
  // Per page key, the hash sources of its inline scripts.
  std::map<std::string, std::vector<std::string>, std::less<>> inline_hashes;
};

// The table made from ui/ when the program was built.
EmbeddedAssets embedded_assets();

struct ServedAsset {
  std::string bytes;
  std::string content_type;
  bool operator==(const ServedAsset&) const = default;
};

// The content security policy with the hash sources added to script-src after 'self'.
std::string page_policy(std::span<const std::string> script_hashes);

// The content type by the path's extension.
std::string content_type_for(std::string_view path);

// The file at the path ("/connect.html"), decompressed; an HTML page carries its policy as the
// first element of <head>. None for a path not exactly in the table (dot segments, escapes, a
// query, double slashes), a broken entry, or a page without <head> (it can't carry its policy).
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view path);

}  // namespace mirl::context
