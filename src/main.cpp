// Start-up: prepares the process, builds the application context on a thread of its own,
// builds the Qt shell and hands the main thread to its event loop.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "app/run_events.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "audio/module_backend.hpp"
#include "context/app_config.hpp"
#include "desktop/commands.hpp"
#include "desktop/update_place.hpp"
#include "net/tls.hpp"
#include "platform/child_process.hpp"
#include "platform/module.hpp"
#include "platform/system.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stack_thread.hpp"
#include "shell/qt/qt_shell.hpp"
#include "shell/qt/single_instance.hpp"

#ifdef MIRL_TEST_HOOKS
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/test_hold.hpp"
#include "desktop/updates.hpp"
#include "shell/qt/tray.hpp"
#endif

namespace mirl {
namespace {

using BuiltContext = std::expected<context::AppContext, std::string>;

void print_error(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Lines that tests and benchmarks read; only the probe build writes them.
void test_hook([[maybe_unused]] const std::string& line) {
#ifdef MIRL_TEST_HOOKS
  std::fprintf(stderr, "[mirl-test] %s\n", line.c_str());
  std::fflush(stderr);
#endif
}

// Tests start a copy while this one is held (the probe build only).
void hold_for_test([[maybe_unused]] const char* variable,
                   [[maybe_unused]] const std::string& line) {
#ifdef MIRL_TEST_HOOKS
  hold_until_released(variable, line);
#endif
}

// Set while a copy runs the installed program in place of its own: it does so only once.
constexpr const char* STARTED_AGAIN_VARIABLE = "MIRL_STARTED_AGAIN";

// A copy started just as an install swapped its folder away runs the old program, whose files
// (its modules, its keeper) go with that folder and which can never update itself: it runs the
// program now installed in its place instead, with the same arguments. Before anything of Qt
// exists, so the single-instance guard and the wait for a replaced copy are the new program's.
void run_installed_program_instead(char** argv) {
  const bool again = std::getenv(STARTED_AGAIN_VARIABLE) != nullptr;
  ::unsetenv(STARTED_AGAIN_VARIABLE);  // the children don't inherit it
  if (again) {
    test_hook("started again from the installed program");
    return;
  }
  auto installed = program_replacing_this();
  if (!installed) return;
  ::setenv(STARTED_AGAIN_VARIABLE, "1", 1);
  ::execv(installed->c_str(), argv);
  const int error = errno;
  ::unsetenv(STARTED_AGAIN_VARIABLE);
  platform::log_line("start",
                     "can't start " + installed->string() +
                         " in place of the program it replaced: " + platform::os_error_text(error));
}

int desktop_main(int& argc, char** argv) {
  // A test can take the program's folder away before it opens anything.
  hold_for_test("MIRL_TEST_HOLD_START", "start held");
  // Before anything else: the files of this build, its modules and its keeper, wherever their
  // folder goes while it runs. Then, once they are open, whether that folder was still its own.
  platform::open_program_modules(platform::program_module_builds());
  platform::open_keeper();
  run_installed_program_instead(argv);
  net::install_tls_provider();  // a provider installed before is fine too

  // Lives until the process ends: every task holds a reference to it.
  App& app = *new App;
  register_startup_states(app);
#ifdef MIRL_TEST_HOOKS
  // Tests give the update task their own manifest, key and waits.
  if (const char* manifest = std::getenv("MIRL_TEST_UPDATE_MANIFEST")) {
    auto watch = std::make_shared<UpdateWatch>(default_update_watch());
    watch->updater.config.endpoints = {manifest};
    if (const char* key = std::getenv("MIRL_TEST_UPDATE_KEY")) watch->updater.config.pubkey = key;
    auto millis = [](const char* name, auto fallback) -> std::chrono::steady_clock::duration {
      const char* value = std::getenv(name);
      if (!value) return fallback;
      return std::chrono::milliseconds(std::atoll(value));
    };
    watch->first_wait = millis("MIRL_TEST_UPDATE_FIRST_WAIT_MS", watch->first_wait);
    watch->interval = millis("MIRL_TEST_UPDATE_INTERVAL_MS", watch->interval);
    app.manage(std::move(watch));
  }
#endif

  auto built = runtime::run_on_thread_with_stack<BuiltContext>(
      runtime::CONTEXT_STACK_SIZE, [assets = context::embedded_assets()]() mutable -> BuiltContext {
        try {
          return context::app_context(std::move(assets));
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        }
      });
  if (!built) {
    print_error(built.error());
    return 101;
  }
  if (!*built) {
    print_error("the generated application context failed during its creation: " + built->error());
    return 101;
  }
  static const context::AppContext context = std::move(**built);

  qt::ShellSetup setup{
      .identifier = context.config.identifier,
      .product_name = context.config.product_name,
      .default_window_icon = context.default_window_icon,
      .on_second_instance =
          [&app](std::vector<std::string> args, std::string cwd) {
#ifdef MIRL_TEST_HOOKS
            test_hook("second instance args=" + nlohmann::json(args).dump() + " cwd=" + cwd);
#endif
            on_second_instance(app, args, cwd);
          },
      .assets = &context.assets,
  };
  // A copy started by an update's restart lets the old one finish its exit first.
  qt::wait_for_replaced_copy();
  auto shell = qt::build_shell(argc, argv, std::move(setup));
  if (!shell) {
    print_error("Mirl couldn't start: " + shell.error());
    return 101;
  }
  if (auto* handed = std::get_if<qt::HandedOver>(&*shell)) return handed->answered ? 0 : 1;
  auto& owned_shell = std::get<std::unique_ptr<qt::QtShell>>(*shell);
  qt::QtShell& qt_shell = *owned_shell;

  runtime::Runtime runtime;
  // The program's plain threads give up their waits at its exit too.
  runtime::follow_exit(runtime.exit_token());
  app.attach(qt_shell);
  app.attach(runtime);
  app.attach(context);
  // Never destroyed, like the App: a recorder thread may still use it while the process ends.
  // The sound adapter and its libraries load with the first recording.
  app.attach(*new audio::ModuleAudioBackend(context.config.product_name));

  qt_shell.set_handlers({
      .close_requested =
          [&app](std::string_view label) { return on_main_window_event(app, label); },
      .run_event = [&app](const RunEvent& event) { return on_run_event(app, event); },
      .invoke = [&app](CommandCall call) { return invoke_handler(app, std::move(call)); },
  });

  int code = qt_shell.run([&app, &qt_shell] {
    if (auto ready = setup_app(app); !ready) {
      print_error("Failed to setup app: " + ready.error());
      std::fflush(stderr);
      std::_Exit(101);  // nothing was started yet that needs stopping
    }
#ifdef MIRL_TEST_HOOKS
    if (auto* tray = qt_shell.tray()) {
      tray->on_menu_shown([tray] {
        auto shown = tray->menu_json();
        shown["tooltip"] = tray->tooltip();  // an XEmbed icon's tooltip can't be read from outside
        test_hook("tray menu " + shown.dump());
      });
    }
    qt_shell.on_dialog_shown(
        [](const nlohmann::json& dialog) { test_hook("dialog " + dialog.dump()); });
#else
    (void)qt_shell;
#endif
    test_hook("event loop running");
  });
  // A test can start a copy while this one is ending.
  hold_for_test("MIRL_TEST_HOLD_EXIT", "exit held");
  // Transfers and waits in flight give up now; the exit waits for none of them.
  if (!runtime.shutdown()) {
    // Something ignored the stop and still runs: what the destructors would free may be in
    // its hands, so end here, once the shell has written and closed the web profiles.
    owned_shell.reset();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace
}  // namespace mirl

int main(int argc, char** argv) { return mirl::desktop_main(argc, argv); }
