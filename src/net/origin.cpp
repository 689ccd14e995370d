#include "net/origin.hpp"

namespace mirl::net {

std::optional<std::string> origin_host(std::string_view address) {
  auto start = address.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, close + 1));
  }
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace mirl::net
