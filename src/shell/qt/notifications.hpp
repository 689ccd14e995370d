#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.

#include <expected>
#include <string>
#include <string_view>

namespace mirl::qt {

// Shows one notification from "Mirl"; fails with a text when there is no session bus, no
// notification service, or no answer within a short time.
std::expected<void, std::string> show_desktop_notification(std::string_view title,
                                                           std::string_view body);

}  // namespace mirl::qt
