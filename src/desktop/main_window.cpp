/*
 * Builds window main, which loads the current server's web app, and opens the built-in page
 * windows by label. show_main_window reads desktop.json, or takes the caller's copy. It picks the
 * first page with start_page and hands the page a start script from desktop_info_script that
 * carries places_json's list. The navigation, popup and page-load handlers each keep a
 * MainWindowContext copied at build time. reopen_main_window posts the window's removal to the
 * main thread, then a detached thread polls until main is gone and posts a rebuild.
 */
#include "desktop/main_window.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/app.hpp"
#include "app/text.hpp"
#include "desktop/actions.hpp"
#include "desktop/popups.hpp"
#include "desktop/updates.hpp"
#include "link/server.hpp"
#include "link/server_choice.hpp"
#include "net/url.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "runtime/main_thread.hpp"
#include "services/local_state.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace {

// Forty lookups with a 50 ms pause between them make about two seconds of waiting before the
// rebuild is posted regardless.
constexpr int MAIN_WINDOW_LOOKUPS = 40;
constexpr auto MAIN_WINDOW_LOOKUP_PAUSE = std::chrono::milliseconds(50);

// Strips every trailing slash, so "a//" becomes "a/" and then "a"; the cloud address matches with
// any number of them.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// An unset server compares unequal, so a record without one is never this computer.
bool is_this_computer(const Config& config) { return config.server == THIS_COMPUTER; }

// False only when no main exists, so the caller builds one; the results of show, unminimize and
// focus are ignored.
bool show_existing_main_window(Shell& shell) {
  if (!shell.has_window("main")) return false;
  (void)shell.show_window("main");
  (void)shell.unminimize_window("main");
  (void)shell.focus_window("main");
  return true;
}

}  // namespace

nlohmann::ordered_json places_json(const Config& config) {
  auto places = nlohmann::ordered_json::array();
  places.push_back(
      {{"id", THIS_COMPUTER}, {"kind", "computer"}, {"current", is_this_computer(config)}});

  std::vector<std::string> addresses;
  // Each found address resumes the walk just past its position, so no entry is visited twice; the
  // loop ends when next_remote_server returns nothing.
  for (std::size_t at = 0;;) {
    auto next = next_remote_server(config.servers, at);
    if (!next) break;
    addresses.push_back(std::move(next->address));
    at = next->position + 1;
  }
  auto listed = [&](std::string_view address) {
    return std::ranges::find(addresses, address) != addresses.end();
  };
  // An empty text or this computer is never added as a remote place, and listed keeps an address
  // from appearing twice.
  if (config.server && !config.server->empty() && !is_this_computer(config) &&
      !listed(*config.server)) {
    addresses.push_back(*config.server);
  }
  // The cloud place is always present: last, unless the servers list already holds it at its own
  // position.
  if (!listed(CLOUD_ADDRESS)) addresses.emplace_back(CLOUD_ADDRESS);

  for (const std::string& address : addresses) {
    bool cloud = address == CLOUD_ADDRESS;
    nlohmann::ordered_json place = {{"id", address},
                                    {"kind", cloud ? "cloud" : "server"},
                                    {"current", config.server == address}};
    // Only the cloud place carries workspaces, in stored order, with an empty array when there are
    // none.
    if (cloud) {
      auto workspaces = nlohmann::ordered_json::array();
      for (const CloudWorkspace& w : config.cloud_workspaces) {
        workspaces.push_back({{"slug", w.slug}, {"name", w.name}});
      }
      place["workspaces"] = std::move(workspaces);
    }
    places.push_back(std::move(place));
  }
  return places;
}

bool shows_cloud(std::string_view server) {
  return without_trailing_slashes(server) == CLOUD_ADDRESS;
}

std::string start_page(std::string_view server, const Config& config,
                       const std::optional<std::string>& local_key) {
  if (!is_this_computer(config) && shows_cloud(server)) {
    return fill("{}/signin", {CLOUD_ADDRESS});
  }
  if (is_this_computer(config) && config.local_port && local_key) {
    auto local = fill("http://127.0.0.1:{}", {std::to_string(*config.local_port)});
    return fill("{}/api/auth/local?key={}", {local, *local_key});
  }
  return std::string(server);
}

std::string desktop_info_script(const Config& config, bool cloud) {
  // A set value becomes a JSON string literal with invalid UTF-8 replaced, an unset one the
  // literal null; moving is passed only to the cloud page.
  auto json_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value).dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::replace)
                 : std::string("null");
  };
  return fill(
      "window.__MIRL_DESKTOP__ = { system: \"{}\", places: {}, signIn: true, lend: true, "
      "chime: true, open: true, onboarded: {}, openWorkspace: {}, moving: {} };",
      {platform::this_platform().system,
       places_json(config).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
       config.onboarded ? "true" : "false", json_text(config.open_workspace),
       cloud ? json_text(config.moving) : std::string("null")});
}

void open_window(App& app, std::string_view label, std::string_view title, double width,
                 double height) {
  Shell& shell = app.shell();
  if (shell.has_window(label)) {
    (void)shell.show_window(label);
    (void)shell.focus_window(label);
    return;
  }
  // "connect" gives the page BUILT_IN_PAGES followed by "connect.html"; width and height are
  // truncated to whole numbers.
  WindowSpec spec{
      .label = std::string(label),
      .url = fill("{}{}.html", {BUILT_IN_PAGES, label}),
      .title = std::string(title),
      .inner_size = {static_cast<int>(width), static_cast<int>(height)},
      .centered = true,
      .resizable = false,
      .minimizable = false,
  };
  (void)shell.build_window(spec);
}

void show_main_window(App& app) {
  if (show_existing_main_window(app.shell())) return;
  // Checking first saves reading the file when main already exists.
  show_main_window(app, load_config(app));
}

void show_main_window(App& app, const Config& config) {
  Shell& shell = app.shell();
  if (show_existing_main_window(shell)) return;
  auto server = current_server(app);
  if (!server) {
    // With no current server, the connect window opens, except when the record names this
    // computer, where nothing is shown.
    if (!is_this_computer(config)) open_window(app, "connect", "Welcome to Mirl", 820, 640);
    return;
  }

  auto local_key = app.state<Local>().key.get();
  MainWindowContext context{.app = &app, .server = *server};
  context.start_url = start_page(*server, config, local_key);
  auto start = net::parse_url(context.start_url);
  // An unparsable start URL builds no window; a URL without an origin leaves start_origin empty.
  if (!start) return;
  context.start_origin = start->origin().value_or("");
  context.shows_cloud = shows_cloud(*server);
  context.shows_this_computer = is_this_computer(config);

  std::string script = desktop_info_script(config, context.shows_cloud);
  // The script already holds open_workspace, so clearing it on disk limits it to this one build;
  // the save's result is ignored.
  if (config.open_workspace) {
    // Nothing on this thread wrote the file since it was read.
    Config cleared = config;
    cleared.open_workspace.reset();
    (void)save_config(app, cleared);
  }

  // on_page_load holds app by reference, so App must outlive the window.
  WindowSpec spec{
      .label = "main",
      .url = context.start_url,
      .title = "Mirl",
      .inner_size = {1280, 820},
      .min_inner_size = Size{720, 480},
      .centered = true,
      .init_script = std::move(script),
      .persistent_profile = true,
      .navigation_filter =
          [context](std::string_view url) { return on_main_navigation(context, url); },
      .on_popup =
          [context](const PopupRequest& request) { return on_main_new_window(context, request); },
      .on_page_load = [&app](std::string_view url,
                             bool finished) { on_main_page_load(app, url, finished); },
  };
  if (auto built = shell.build_window(spec); !built) {
    platform::log_line("main window", built.error());
  }
}

void open_connect_window(App& app) { open_window(app, "connect", "Welcome to Mirl", 820, 640); }

void show_main_window_task(App& app) { show_main_window(app); }

void close_server_windows_task(App& app) {
  Shell& shell = app.shell();
  if (shell.has_window("main")) (void)shell.destroy_window("main");
  if (shell.has_window("connect")) (void)shell.close_window("connect");
}

void wait_for_main_window_gone(App& app) {
  for (int lookup = 1; lookup <= MAIN_WINDOW_LOOKUPS; ++lookup) {
    // An empty answer counts as still present, so the loop keeps looking; after the last lookup it
    // neither sleeps nor waits further.
    auto present =
        runtime::wait_on_main<bool>(app.shell(), [&app] { return app.shell().has_window("main"); });
    if (present && !*present) break;
    if (lookup < MAIN_WINDOW_LOOKUPS) std::this_thread::sleep_for(MAIN_WINDOW_LOOKUP_PAUSE);
  }
  app.shell().post_to_main([&app] { show_main_window_task(app); });
}

std::expected<void, std::string> reopen_main_window(App& app) {
  app.shell().post_to_main([&app] { close_server_windows_task(app); });
  // Success is returned at once; the rebuild's outcome is never reported, and both task and thread
  // hold app by reference.
  std::thread([&app] { wait_for_main_window_gone(app); }).detach();
  return {};
}

}  // namespace mirl
