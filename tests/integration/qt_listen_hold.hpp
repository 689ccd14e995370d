#pragma once
// Holds back the program's answers to a page's listen requests on their way into the page, as a
// slow machine may: the page has asked to listen, the program has taken the request and sends
// the window its events, but the page has not been told yet.

#include <QString>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <string>

#include "qt_support.hpp"

namespace mirl::qt::test_support {

// Sits between the page and the web channel's transport: it notes the ids of the listen calls
// going out and keeps the replies carrying those ids until released.
inline constexpr const char* LISTEN_HOLD_SCRIPT = R"js((() => {
  'use strict';
  const hold = { listens: new Set(), held: [], holding: true, deliver: null };
  Object.defineProperty(window, '__listenHold', { value: hold });
  const transport = window.qt && window.qt.webChannelTransport;
  if (!transport) return;
  const parse = (data) => {
    try {
      return typeof data === 'string' ? JSON.parse(data) : data;
    } catch (err) {
      return null;
    }
  };
  const send = transport.send;
  transport.send = function (text) {
    const message = parse(text);
    if (message && message.type === 6 && Array.isArray(message.args) &&
        message.args[1] === 'plugin:event|listen') {
      hold.listens.add(message.args[0]);
      if (!hold.deliver) {
        hold.deliver = transport.onmessage;
        transport.onmessage = function (event) {
          const reply = parse(event.data);
          if (hold.holding && reply && reply.type === 1 && Array.isArray(reply.args) &&
              hold.listens.has(reply.args[0])) {
            hold.held.push(event);
            return;
          }
          hold.deliver.call(this, event);
        };
      }
    }
    return send.call(this, text);
  };
  hold.release = () => {
    hold.holding = false;
    for (const event of hold.held.splice(0)) hold.deliver.call(transport, event);
  };
})();)js";

// In every document the page loads from now on.
inline void hold_listen_replies(QWebEnginePage* page) {
  QWebEngineScript script;
  script.setName(QStringLiteral("listen-hold"));
  script.setSourceCode(QString::fromUtf8(LISTEN_HOLD_SCRIPT));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
}

// How many listen replies the current document holds; -1 in a document without the hold.
inline int held_listen_replies(QWebEngineView* view) {
  auto value = run_js(view, "window.__listenHold ? window.__listenHold.held.length : -1");
  return value ? value->toInt() : -1;
}

inline bool release_listen_replies(QWebEngineView* view) {
  return static_cast<bool>(run_js(view, "window.__listenHold.release(); 0"));
}

}  // namespace mirl::qt::test_support
