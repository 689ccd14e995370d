#pragma once
// The page API object __SHELL__ that the shell places in every page before the page's own
// scripts run: invoke, listen, and the page's own window (label, listen, close).

#include <string>
#include <string_view>

namespace mirl {

// The name under which the shell's bridge object is published on the page's web channel.
inline constexpr std::string_view PAGE_BRIDGE_OBJECT = "shell";

// The operations behind the page API's listen and close.
inline constexpr std::string_view LISTEN_OPERATION = "plugin:event|listen";
inline constexpr std::string_view UNLISTEN_OPERATION = "plugin:event|unlisten";
inline constexpr std::string_view CLOSE_OPERATION = "plugin:window|close";

// The script for a page of the window with that label. channel_library is the web channel's
// client script (it defines QWebChannel); it is kept out of the page's globals.
std::string page_api_script(std::string_view window_label, std::string_view channel_library);

}  // namespace mirl
