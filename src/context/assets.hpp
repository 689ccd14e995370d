#pragma once
// The table of built-in pages: each file's compressed bytes by its path ("/connect.html").

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mirl::context {

struct EmbeddedAssets {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;
};

}  // namespace mirl::context
