#pragma once
// Helpers of the Qt adapter's tests: turning the event loop while waiting, and environment
// variables set for one test.

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scoped_env.hpp"
#include "shell/qt/qt_shell.hpp"

namespace mirl::qt::test_support {

// Runs the event loop until pred holds or the time is up.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Outside exec() deferred deletes wait for an explicit turn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(5);
  }
  return true;
}

// Runs the shell's loop with steps, each on a later turn of the loop once the one before
// returned true; a guard ends a hung loop with 99 so that the test fails instead.
inline int run_steps(QtShell& shell, std::vector<std::function<bool()>> steps,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::size_t next = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (next < steps.size() && steps[next]()) ++next;
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(static_cast<int>(limit.count()));
  return shell.run([&] { ticker.start(20); });
}

using mirl::testing::EnvScope;

// Runs script in the page and waits for its value; the state outlives a late callback.
inline std::optional<QVariant> run_js(QWebEngineView* view, const std::string& script) {
  auto state = std::make_shared<std::optional<QVariant>>();
  view->page()->runJavaScript(QString::fromStdString(script),
                              [state](const QVariant& value) { *state = value; });
  if (!wait_until([&] { return state->has_value(); })) return std::nullopt;
  return *state;
}

}  // namespace mirl::qt::test_support
