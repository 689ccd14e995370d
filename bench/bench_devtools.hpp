#pragma once
// Just enough of the web engine's DevTools protocol to run a script in one of its pages.

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mirl::bench {

// A free loopback port for the DevTools endpoint (free when asked; the engine binds it later).
int free_port();

// Evaluates `expression` in the first page whose address starts with `url_prefix`, through the
// endpoint that QTWEBENGINE_REMOTE_DEBUGGING opened on `port`; the result's value.
std::expected<nlohmann::json, std::string> devtools_evaluate(int port, std::string_view url_prefix,
                                                             const std::string& expression,
                                                             std::chrono::milliseconds limit);

}  // namespace mirl::bench
