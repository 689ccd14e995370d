#pragma once
// The web app's pop-ups: a blank one becomes window recording, a sized web one window
// sign-in; other web and mail links go to the desktop's handler.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/main_window.hpp"
#include "shell/shell.hpp"

namespace mirl {

class App;

// Window main's pop-up handler: the label of the window it built, or none (refused).
std::optional<std::string> on_main_new_window(const MainWindowContext& context,
                                              const PopupRequest& request);

// Navigation filters of the two pop-up windows.
bool is_http_or_about(std::string_view url);
bool is_about_blank(std::string_view url);

// Page-load handler of window sign-in: once a page of window main's start origin has
// finished loading, the window goes 1.5 s later.
void on_sign_in_window_load(App& app, const std::string& start_origin, std::string_view label,
                            std::string_view url, bool finished);

// Body of the plain thread that destroys a window after 1.5 s.
void destroy_window_later(App& app, std::string label);

}  // namespace mirl
