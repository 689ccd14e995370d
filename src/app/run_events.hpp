#pragma once
// Closing window main hides it to the tray; only an exit with a code ends the program.

#include <string_view>

#include "shell/shell.hpp"

namespace mirl {

class App;

// True refuses the close of that window.
bool on_main_window_event(App& app, std::string_view label);

// True refuses the exit request.
bool on_run_event(App& app, const RunEvent& event);

}  // namespace mirl
