/*
 * Decides whether window closes and exit requests go ahead. The main window hides instead of
 * closing. An exit request without a code is refused. Any other run event stops recording, drops
 * the agent's child process and stops this computer's service before letting the program end.
 */
#include "app/run_events.hpp"

#include "app/app.hpp"
#include "desktop/config.hpp"
#include "services/agent_state.hpp"
#include "services/call.hpp"
#include "services/local.hpp"
#include "shell/shell.hpp"

namespace mirl {

bool on_main_window_event(App& app, std::string_view label) {
  if (label != "main") return false;
  (void)app.shell().hide_window(label);
  Config config = load_config(app);
  // The notification is shown once per saved config; after the flag is saved, later closes only
  // hide the window.
  if (config.told_tray) return true;
  config.told_tray = true;
  (void)save_config(app, config);
  (void)app.shell().show_notification(
      "Mirl is still running",
      "So it can tell you when a bot needs you. Open it again from its icon in the tray.");
  return true;
}

bool on_run_event(App& app, const RunEvent& event) {
  // An exit request that carries a code returns false here at once, so the cleanup below does not
  // run for it.
  if (event.kind == RunEvent::Kind::exit_requested) return !event.code.has_value();
  stop_recording(app);
  // Taking the handles kills the processes: no child outlives the program.
  (void)app.state<Agent>().child.take();
  stop_this_computer(app);
  return false;
}

}  // namespace mirl
