/*
 * Runs the self-update for the life of the process. A coroutine task first clears leftovers of
 * cut-short installs, then checks at each interval. Each check confirms this copy can replace its
 * folder, runs the updater's check and download on the blocking pool, and stores the verified
 * package in the `Updates` state. It then posts the tray and page announcements to the main thread
 * and shows a notification. The tray label and the page event both read the ready version from
 * that state, and `install_update` takes it out, installs it and restarts.
 */
#include "desktop/updates.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/text.hpp"
#include "context/app_config.hpp"
#include "desktop/tray.hpp"
#include "desktop/update_tools.hpp"
#include "platform/system.hpp"
#include "runtime/runtime.hpp"
#include "services/agent.hpp"
#include "services/agent_state.hpp"
#include "services/call.hpp"
#include "services/local.hpp"
#include "shell/shell.hpp"

namespace mirl {
namespace {

constexpr std::string_view READY_LABEL = "Restart to update to {}";
constexpr std::string_view VERSION_LABEL = "Mirl {}";
constexpr std::string_view READY_TITLE = "Mirl {} is ready";
// Both placeholders get the same JSON-quoted version, so the page receives it as a JavaScript
// string literal.
constexpr std::string_view PAGE_SCRIPT =
    "window.__MIRL_DESKTOP__ && (window.__MIRL_DESKTOP__.update = {}); "
    "window.dispatchEvent(new CustomEvent('mirl-desktop-update', { detail: {} }));";

void log_update_failure(std::string_view detail) { platform::log_line("updates", detail); }

// An empty program path means the running program's own install; any other path is checked as
// given.
std::expected<InstallTarget, std::string> installable(const UpdaterSettings& settings) {
  return settings.program.empty() ? running_install() : install_target(settings.program);
}

std::string ready_body() {
  return "Restart Mirl to update. Pick \"Restart to update\"" +
         fill(" from its icon in {}.", {"the tray"});
}

// Step 7: the tray item and the page, on the main thread; both best-effort.
void announce_on_main(App& app) {
  // Without a tray menu in the state there is no item to relabel, and only the page is told.
  if (auto menu = app.try_state<TrayMenu>()) {
    auto [text, enabled] = update_label(app);
    (void)app.shell().set_tray_item_text(menu->update, text);
    (void)app.shell().set_tray_item_enabled(menu->update, enabled);
  }
  emit_update_to_page(app);
}

}  // namespace

UpdateWatch default_update_watch() {
  return {.updater = {.config = context::updater_config(),
                      .current_version = std::string(context::VERSION)}};
}

boost::asio::awaitable<void> watch_for_updates(App& app) {
  // The watch parameter is taken by value, so the coroutine frame holds its own copy of the
  // managed settings.
  if (auto watch = app.try_state<UpdateWatch>()) return watch_for_updates(app, *watch);
  return watch_for_updates(app, default_update_watch());
}

boost::asio::awaitable<void> watch_for_updates(App& app, UpdateWatch watch) {
  // What an install cut short by a kill or a crash left beside the program's folder.
  co_await runtime::run_blocking([&watch] {
    if (auto target = installable(watch.updater)) remove_abandoned_installs(*target);
  });
  co_await runtime::sleep_for(watch.first_wait);
  for (;;) {
    // A thrown check is logged and the loop goes on, so no failure ends the task.
    try {
      co_await check_for_update(app, watch.updater);
    } catch (const std::exception& error) {
      log_update_failure(error.what());
    }
    co_await runtime::sleep_for(watch.interval);
  }
}

boost::asio::awaitable<void> check_for_update(App& app, const UpdaterSettings& settings) {
  // A copy that can't replace its folder would download and announce an update that restarts
  // into the same version: it says why once and offers nothing.
  auto target = installable(settings);
  if (!target) {
    // `exchange` returns the earlier value, so only the first failing check of a run logs the
    // reason.
    if (!app.state<Updates>().told_not_installable.exchange(true))
      log_update_failure(target.error());
    co_return;
  }
  auto updater = Updater::build(settings);
  if (!updater) {
    log_update_failure(updater.error());
    co_return;
  }
  auto offer = co_await runtime::run_blocking([&updater] { return updater->check(); });
  if (!offer) {
    log_update_failure(offer.error());
    co_return;
  }
  if (!*offer) co_return;
  const std::string version = (*offer)->version;
  // The version already downloaded and waiting is not fetched again at every hourly check. A
  // different offered version is downloaded and replaces it.
  if (ready_update_version(app) == version) co_return;

  auto package =
      co_await runtime::run_blocking([&updater, &offer] { return updater->download(**offer); });
  if (!package) {
    log_update_failure(package.error());
    co_return;
  }
  // Setting replaces any earlier ready update.
  app.state<Updates>().ready.set(ReadyUpdate{
      .version = version, .package = std::move(*package), .target = std::move(*target)});

  // The tray and page calls run only on the main thread, so they are posted rather than made from
  // this task.
  app.shell().post_to_main([&app] { announce_on_main(app); });
  show_notification(app, fill(READY_TITLE, {version}), ready_body());
}

std::pair<std::string, bool> update_label(App& app) {
  // The item is enabled only while an update waits. Otherwise it shows the running version,
  // disabled.
  if (auto version = ready_update_version(app)) return {fill(READY_LABEL, {*version}), true};
  return {fill(VERSION_LABEL, {context::VERSION}), false};
}

std::optional<std::string> ready_update_version(App& app) {
  auto updates = app.try_state<Updates>();
  if (!updates) return std::nullopt;
  return updates->ready.with([](const std::optional<ReadyUpdate>& ready) {
    return ready ? std::optional<std::string>(ready->version) : std::nullopt;
  });
}

void emit_update_to_page(App& app) {
  auto version = ready_update_version(app);
  if (!version || !app.shell().has_window("main")) return;
  // Dumping as JSON quotes and escapes the version: 1.2.0 becomes "1.2.0".
  const std::string v = nlohmann::json(*version).dump();
  (void)app.shell().eval_script("main", fill(PAGE_SCRIPT, {v, v}));
}

void on_main_page_load(App& app, std::string_view, bool finished) {
  if (finished) emit_update_to_page(app);
}

void install_update(App& app) {
  // `take` empties the slot, so a second call finds nothing and returns before anything is
  // stopped.
  auto ready = app.state<Updates>().ready.take();
  if (!ready) return;
  stop_agent(app);
  stop_this_computer(app);

  // The folder is looked at again: an hour may have passed since the download, and a package
  // manager or a newer install may have put another program there, which this older download
  // must not replace.
  auto installed = install_target(ready->target.folder / ready->target.executable);
  // A different program now in the folder turns the target into an error, so nothing is installed
  // over it.
  if (installed && installed->program != ready->target.program)
    installed = std::unexpected(replaced_program_text(*installed));
  auto tools = update_tools();
  if (installed && !tools) installed = std::unexpected(tools.error());
  if (installed) {
    if (auto done = (*tools)->install_package(ready->package, *installed); !done)
      installed = std::unexpected(done.error());
  }
  if (!installed) log_update_failure("install " + ready->version + ": " + installed.error());
  // The restart happens even after a failed install, which is only logged.
  app.shell().restart();
}

void install_update_task(App& app) { install_update(app); }

}  // namespace mirl
