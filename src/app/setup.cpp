#include "app/setup.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include "app/app.hpp"
#include "desktop/config.hpp"
#include "desktop/main_window.hpp"
#include "desktop/tray.hpp"
#include "desktop/updates.hpp"
#include "link/connection.hpp"
#include "link/server.hpp"
#include "net/web_address.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "runtime/runtime.hpp"
#include "services/agent.hpp"
#include "services/agent_file.hpp"
#include "services/call_state.hpp"
#include "services/local.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace {

struct Folders {
  std::once_flag once;
  std::optional<std::filesystem::path> resource;
  std::optional<std::filesystem::path> runtime;
};

Folders& folders() {
  static Folders value;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> resource_dir() { return folders().resource; }
std::optional<std::filesystem::path> runtime_dir() { return folders().runtime; }

std::optional<std::string> server_override(const std::optional<std::string>& value) {
  if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
  auto address = check_web_address(*value);
  if (!address) return std::nullopt;
  return *address;
}

std::expected<void, std::string> setup_app(App& app) {
  Shell& shell = app.shell();
  std::call_once(folders().once, [&shell] {
    folders().resource = shell.resource_dir();
    if (auto data = shell.data_dir()) folders().runtime = *data / "this-computer" / "runtime";
  });

  // Nothing has saved yet in this run, and the second copy of the program ends before it
  // gets here: any temporary file of a save is one that a crash cut short.
  remove_stale_saves(app);
  remove_stale_agent_saves();

  // Read once: nothing else writes the file while the step runs on the main thread.
  Config config = load_config(app);
  std::optional<std::string> server = config.server;
  if (auto address = server_override(platform::environment_variable("MIRL_SERVER"))) {
    Config overridden = config;
    overridden.server = *address;
    // Written at every start, even when the file already names it; the override holds for
    // this run even when unsaved.
    if (save_config(app, overridden, SaveMode::always)) config = std::move(overridden);
    server = *address;
  }

  bool wants_this_computer = server == THIS_COMPUTER;
  auto state = std::make_shared<Server>();
  state->client = std::make_shared<const net::HttpClient>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SIGNED_IN_REQUEST_LIMIT));
  if (server && !wants_this_computer) state->current.set(*server);
  app.manage(std::move(state));
  app.manage(std::make_shared<Call>());
  if (auto tray = build_tray(app); !tray) return tray;
  // The tray's refreshes read agent.json from memory while its folder's watch reports nothing;
  // a change it reports refreshes the tray.
  app.runtime().spawn(watch_agent_file(app.runtime().exit_token(), [&app] { refresh_tray(app); }));

  if (wants_this_computer) {
    app.runtime().spawn(start_local_at_launch(app));
  } else {
    show_main_window(app, config);
  }
  app.runtime().spawn(run_server_connection(app));
  app.runtime().spawn(watch_for_updates(app));
  if (auto started = start_agent(app); !started) {
    platform::log_line("lending", started.error());
  }
  return {};
}

}  // namespace mirl
