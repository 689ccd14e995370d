#pragma once
// Content-security-policy hash sources of scripts, shared by the build-time asset packer and
// the program, so that a page saved with CR LF line ends gets the hash the engine computes.

#include <string>
#include <string_view>
#include <vector>

namespace mirl::context {

// The text with every CR LF pair taken as a single LF.
std::string lf_line_ends(std::string_view text);

// "'sha256-<standard Base64 of the SHA-256 digest of the LF text>'".
std::string script_hash(std::string_view script);

// The hash sources of an HTML page's inline scripts (script elements without a src), in
// document order.
std::vector<std::string> inline_script_hashes(std::string_view html);

}  // namespace mirl::context
