// Start-up: prepares the process, builds the application context on a thread of its own,
// builds the Qt shell and hands the main thread to its event loop.

#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "app/run_events.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "audio/pulse/pulse_backend.hpp"
#include "context/app_config.hpp"
#include "desktop/commands.hpp"
#include "net/tls.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stack_thread.hpp"
#include "shell/qt/qt_shell.hpp"

#ifdef MIRL_TEST_HOOKS
#include <nlohmann/json.hpp>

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

int desktop_main(int& argc, char** argv) {
  net::install_tls_provider();  // a provider installed before is fine too

  // Lives until the process ends: every task holds a reference to it.
  App& app = *new App;
  register_startup_states(app);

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
  auto shell = qt::build_shell(argc, argv, std::move(setup));
  if (!shell) {
    print_error("Mirl couldn't start: " + shell.error());
    return 101;
  }
  if (std::holds_alternative<qt::HandedOver>(*shell)) return 0;
  qt::QtShell& qt_shell = *std::get<std::unique_ptr<qt::QtShell>>(*shell);

  runtime::Runtime runtime;
  app.attach(qt_shell);
  app.attach(runtime);
  app.attach(context);
  // Never destroyed, like the App: a recorder thread may still use it while the process ends.
  app.attach(*new audio::pulse::PulseBackend(context.config.product_name));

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
      tray->on_menu_shown([tray] { test_hook("tray menu " + tray->menu_json().dump()); });
    }
    qt_shell.on_dialog_shown(
        [](const nlohmann::json& dialog) { test_hook("dialog " + dialog.dump()); });
#else
    (void)qt_shell;
#endif
    test_hook("event loop running");
  });
  runtime.shutdown();
  return code;
}

}  // namespace
}  // namespace mirl

int main(int argc, char** argv) { return mirl::desktop_main(argc, argv); }
