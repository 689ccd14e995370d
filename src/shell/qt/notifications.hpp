#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.

#include <expected>
#include <string>
#include <string_view>

namespace mirl::qt {

// Sends one notification from "Mirl" without waiting for the service's answer; fails with a
// text only when there is no session bus or the call could not be sent. The body is plain
// text: it is escaped for a service that reads bodies as markup.
std::expected<void, std::string> show_desktop_notification(std::string_view title,
                                                           std::string_view body);

}  // namespace mirl::qt
