#pragma once
// The self-update: the update task, the ready update in `Updates`, the tray item, the page
// event and the install with its restart.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/locked.hpp"
#include "desktop/update_place.hpp"
#include "desktop/updater.hpp"

namespace mirl {

class App;

inline constexpr std::chrono::seconds FIRST_UPDATE_CHECK{30};
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{3600};

// An update the updater reported and downloaded, its signature already checked, and the
// program folder it was found installable into with the running program's file in it.
struct ReadyUpdate {
  std::string version;
  VerifiedPackage package;
  InstallTarget target;
};

struct Updates {
  Locked<std::optional<ReadyUpdate>> ready;
  // Why this copy can't install an update is said once a run, not at every check.
  std::atomic<bool> told_not_installable{false};
};

// How the update task runs. Registered as a managed state before the setup step, it replaces
// the program's own (the probe build does so for tests).
struct UpdateWatch {
  UpdaterSettings updater;
  std::chrono::steady_clock::duration first_wait = FIRST_UPDATE_CHECK;
  std::chrono::steady_clock::duration interval = UPDATE_CHECK_INTERVAL;
};

// The program's own: the built-in manifest address and key, the running version.
UpdateWatch default_update_watch();

// The update task, for the life of the process; no failure ends it. Without an argument: the
// managed UpdateWatch, else the program's own.
boost::asio::awaitable<void> watch_for_updates(App& app);
boost::asio::awaitable<void> watch_for_updates(App& app, UpdateWatch watch);
// One check, and the download and the announcements when a new version is offered; nothing is
// fetched where this copy can't install an update.
boost::asio::awaitable<void> check_for_update(App& app, const UpdaterSettings& settings);

// The tray's update item: its text and whether it is enabled.
std::pair<std::string, bool> update_label(App& app);
std::optional<std::string> ready_update_version(App& app);
// Main thread: tells the page of window main that an update is ready.
void emit_update_to_page(App& app);
// Window main's page-load handler.
void on_main_page_load(App& app, std::string_view url, bool finished);
// Main thread: installs the ready update and restarts; nothing without one.
void install_update(App& app);
// What the desktop action `update` posts to the main thread.
void install_update_task(App& app);

}  // namespace mirl
