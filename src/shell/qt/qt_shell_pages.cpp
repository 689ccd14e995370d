// The built-in pages: served by the program's scheme, and their calls through the page
// bridge, let through the gate to the shell's own operations or the program's commands.

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <nlohmann/json.hpp>

#include "shell/gate.hpp"
#include "shell/page_api.hpp"
#include "shell/qt/page_bridge.hpp"
#include "shell/qt/page_scheme.hpp"
#include "shell/qt/qt_shell.hpp"

namespace mirl::qt {
namespace {

// A page may hold this many listeners at once.
constexpr std::size_t MAX_PAGE_LISTENERS = 1024;

// The web channel's client script, a resource of the web channel library.
const std::string& channel_library() {
  static const std::string text = [] {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return std::string();
    return file.readAll().toStdString();
  }();
  return text;
}

}  // namespace

void QtShell::serve_pages(const context::EmbeddedAssets& assets) {
  page_scheme_->set_assets(assets);
}

void QtShell::prepare_page(QWebEnginePage& page, const std::string& label) {
  new PageBridge(&page, label, [this](PageBridge& bridge, PageBridge::Call call) {
    page_call(bridge, std::move(call));
  });
  QWebEngineScript script;
  script.setName(QStringLiteral("page-api"));
  script.setSourceCode(QString::fromStdString(page_api_script(label, channel_library())));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page.scripts().insert(script);
}

void QtShell::page_call(PageBridge& bridge, PageBridge::Call call) {
  // Any thread may answer; the answer reaches only the document that asked.
  auto target = std::make_shared<QPointer<PageBridge>>(&bridge);
  auto reply = [target, document = bridge.document(),
                id = call.id](std::expected<nlohmann::json, std::string> result) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    QMetaObject::invokeMethod(
        app,
        [target, document, id, result = std::move(result)] {
          if (PageBridge* bridge = target->data()) bridge->answer(document, id, result);
        },
        Qt::QueuedConnection);
  };
  // The view's address now, whatever the page says of itself.
  const auto address = bridge.page()->url().toString(QUrl::FullyEncoded).toStdString();
  auto decision = gate_call(access_list_, call.name, bridge.label(), is_local_page(address));
  if (decision.route == GateDecision::Route::refused) {
    reply(std::unexpected(decision.refusal));
    return;
  }
  auto args = read_call_arguments(call.name, call.args);
  if (!args) {
    reply(std::unexpected(args.error()));
    return;
  }
  if (decision.route == GateDecision::Route::shell_operation) {
    run_operation(bridge, call.name, *args, reply);
    return;
  }
  auto invoke = handlers_.invoke;  // a copy: the handler may replace the handlers
  run_own_command(invoke, CommandCall{.name = std::move(call.name),
                                      .args = std::move(*args),
                                      .bytes_payload = call.bytes,
                                      .window_label = bridge.label(),
                                      .reply = std::move(reply)});
}

void QtShell::run_operation(
    PageBridge& bridge, const std::string& name, const nlohmann::json& args,
    const std::function<void(std::expected<nlohmann::json, std::string>)>& reply) {
  if (name == LISTEN_OPERATION) {
    const auto event = args.is_object() ? args.find("event") : args.end();
    if (!args.is_object() || event == args.end() || !event->is_string()) {
      reply(std::unexpected(missing_key(name, "event")));
      return;
    }
    if (bridge.listener_count() >= MAX_PAGE_LISTENERS) {
      reply(std::unexpected(std::string("This page has too many listeners")));
      return;
    }
    // A window listener hears only events sent to its own window, whatever it names.
    const auto target = args.find("target");
    const bool window_only = target != args.end() && !target->is_null();
    reply(bridge.add_listener(event->get<std::string>(), window_only));
  } else if (name == UNLISTEN_OPERATION) {
    const auto id = args.is_object() ? args.find("id") : args.end();
    if (!args.is_object() || id == args.end() || !id->is_number_unsigned()) {
      reply(std::unexpected(missing_key(name, "id")));
      return;
    }
    bridge.remove_listener(id->get<std::uint64_t>());
    reply(nullptr);
  } else if (name == CLOSE_OPERATION) {
    reply(nullptr);
    // After the reply has gone out; as the close button would, so the handler may refuse.
    QMetaObject::invokeMethod(
        context_.get(), [this, label = bridge.label()] { (void)close_window(label); },
        Qt::QueuedConnection);
  } else {
    reply(std::unexpected(command_not_found(name)));
  }
}

}  // namespace mirl::qt
