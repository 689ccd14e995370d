/*
 * Builds the script that installs window.__SHELL__ in a page, with the window label, the size
 * limit and the operation names filled in as JSON literals. Inside the script, calls made before
 * the web channel is ready wait in a queue. connect retries every 5 ms, up to 2000 times, for the
 * transport and QWebChannel; after that, or when the bridge object is missing, every queued and
 * later call is rejected. Each call id starts with a random key for the document, so a reply meant
 * for an earlier document finds no pending entry and is dropped. Replies arrive through the
 * bridge's `replied` signal and settle the matching promise, with JSON text parsed on success.
 * Events reach handlers through window.__SHELL_INTERNAL__.emit, where a null target matches any
 * target.
 */
#include "shell/page_api.hpp"

#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "shell/gate.hpp"

namespace mirl {
namespace {

// Each @NAME@ is replaced once: the channel library, then JSON values.
constexpr std::string_view PAGE_API = R"js((function () {
'use strict';
if (window.__SHELL__) return;
@CHANNEL@
const LABEL = @LABEL@;
const MAX_ARGUMENTS = @MAX@;
const BRIDGE = @BRIDGE@;
const LISTEN = @LISTEN@;
const UNLISTEN = @UNLISTEN@;
const CLOSE = @CLOSE@;

// Replies meant for an earlier document of this window are told apart by this.
const documentKey = Math.random().toString(36).slice(2) + Date.now().toString(36);
let counter = 0;
const pending = new Map();
const queued = [];
const listeners = new Set();
let bridge = null;
let broken = false;
let tries = 0;

function send(message) {
  bridge.call(message.id, message.name, message.args, message.bytes);
}

// Without a channel no call can ever be answered: fail them rather than keep them waiting.
function unavailable() {
  broken = true;
  for (const message of queued.splice(0)) {
    const call = pending.get(message.id);
    pending.delete(message.id);
    if (call) call.reject('The page has no connection to the program');
  }
}

function connect() {
  const transport = window.qt && window.qt.webChannelTransport;
  if (!transport || typeof QWebChannel !== 'function') {
    if (++tries > 2000) return unavailable();
    setTimeout(connect, 5);
    return;
  }
  new QWebChannel(transport, (channel) => {
    const object = channel.objects[BRIDGE];
    if (!object) return unavailable();
    object.replied.connect((id, ok, value) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) {
        call.reject(String(value));
        return;
      }
      try {
        call.resolve(JSON.parse(value));
      } catch (err) {
        call.reject('The reply is not JSON');
      }
    });
    bridge = object;
    queued.splice(0).forEach(send);
  });
}

function tooLarge(name) {
  return 'The arguments of ' + name + ' are larger than 1 MiB';
}

function invoke(name, args) {
  return new Promise((resolve, reject) => {
    name = String(name);
    if (broken) return reject('The page has no connection to the program');
    let text = 'null';
    let bytes = false;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      if (args.byteLength > MAX_ARGUMENTS) return reject(tooLarge(name));
      bytes = true;
    } else {
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (err) {
        return reject('The arguments of ' + name + ' are not JSON: ' + String(err));
      }
      if (text === undefined) text = 'null';
      if (text.length > MAX_ARGUMENTS) return reject(tooLarge(name));
    }
    const id = documentKey + ':' + ++counter;
    pending.set(id, { resolve, reject });
    const message = { id, name, args: text, bytes };
    if (bridge) {
      send(message);
    } else {
      queued.push(message);
    }
  });
}

// The handler hears from the moment the page asks, not from the program's answer: the program
// sends a window its events whatever it listens to, and one sent while the answer is on its way
// would otherwise be lost. Its id is the program's, once that has come back.
function listen(event, handler, target) {
  if (typeof handler !== 'function') return Promise.reject('The handler is not a function');
  event = String(event);
  const listener = { id: null, event, target, handler };
  listeners.add(listener);
  return invoke(LISTEN, { event, target }).then(
    (id) => {
      listener.id = id;
      return () => {
        listeners.delete(listener);
        return invoke(UNLISTEN, { event, id });
      };
    },
    (err) => {
      listeners.delete(listener);
      throw err;
    },
  );
}

const internal = {
  emit(event, payload, target) {
    if (target === undefined) target = LABEL;
    for (const listener of [...listeners]) {
      if (listener.event !== event) continue;
      if (listener.target !== null && listener.target !== target) continue;
      try {
        listener.handler({ event, id: listener.id, payload });
      } catch (err) {
        console.error(err);
      }
    }
  },
};

const api = Object.freeze({
  invoke,
  listen: (event, handler) => listen(event, handler, null),
  window: Object.freeze({
    label: LABEL,
    listen: (event, handler) => listen(event, handler, LABEL),
    close: () => invoke(CLOSE, {}).then(() => undefined),
  }),
});
Object.defineProperty(window, '__SHELL__', { value: api, enumerable: true });
window.__SHELL_INTERNAL__ = internal;
connect();
})();
)js";

// Writes the text as a double-quoted JSON string with every non-ASCII character escaped. Invalid
// UTF-8 is replaced with U+FFFD instead of throwing, so any label gives a literal that JavaScript
// reads back as a string.
std::string json_text(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The channel library is put in as raw script and the size limit as a bare number. Every other
// value becomes a JSON string, so the label "main" gives `const LABEL = "main";`.
std::string page_api_script(std::string_view window_label, std::string_view channel_library) {
  const std::pair<std::string_view, std::string> values[] = {
      {"@CHANNEL@", std::string(channel_library)},   {"@LABEL@", json_text(window_label)},
      {"@MAX@", std::to_string(MAX_CALL_ARGUMENTS)}, {"@BRIDGE@", json_text(PAGE_BRIDGE_OBJECT)},
      {"@LISTEN@", json_text(LISTEN_OPERATION)},     {"@UNLISTEN@", json_text(UNLISTEN_OPERATION)},
      {"@CLOSE@", json_text(CLOSE_OPERATION)},
  };
  std::string script(PAGE_API);
  // In reverse, so a value put in never holds a marker that is still to come.
  for (auto it = std::rbegin(values); it != std::rend(values); ++it) {
    // Only the first occurrence of each marker is replaced. Example: with the label "@MAX@" and
    // forward order, @LABEL@ would be filled first, and the search for @MAX@ would then stop
    // inside the label's text, which comes before the real marker. Filling @MAX@ before @LABEL@
    // avoids this.
    const auto at = script.find(it->first);
    script.replace(at, it->first.size(), it->second);
  }
  return script;
}

}  // namespace mirl
