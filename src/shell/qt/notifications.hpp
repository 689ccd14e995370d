#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.

#include <expected>
#include <string>
#include <string_view>

namespace mirl::qt {

// Sends one notification from "Mirl", with the program's icon and menu entry named by
// `identifier`, without waiting for the service; fails with a text only when there is no
// session bus. Any thread; the sending happens on the main thread. The body is plain text: it
// is escaped only for a service whose capabilities include "body-markup", which is asked once
// per bus and service.
std::expected<void, std::string> show_desktop_notification(std::string_view identifier,
                                                           std::string_view title,
                                                           std::string_view body);

}  // namespace mirl::qt
