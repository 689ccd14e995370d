// The built-in pages on the program's own scheme, the page API and the gate, on real web
// views (under Xvfb).

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QThread>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/assets.hpp"
#include "context/script_hash.hpp"
#include "desktop/commands.hpp"
#include "desktop/main_window.hpp"
#include "fixture_server.hpp"
#include "qt_listen_hold.hpp"
#include "qt_support.hpp"
#include "shell/qt/qt_shell.hpp"

namespace mirl::qt {
namespace {

using test_support::held_listen_replies;
using test_support::hold_listen_replies;
using test_support::release_listen_replies;
using test_support::run_js;
using test_support::wait_until;

using namespace std::chrono_literals;
using nlohmann::json;

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

context::EmbeddedAssets make_assets(const std::map<std::string, std::string>& files) {
  context::EmbeddedAssets assets;
  for (const auto& [key, text] : files) {
    auto packed = brotli(text);
    assets.files[key] = std::vector<std::uint8_t>(packed.begin(), packed.end());
    if (key.ends_with(".js")) assets.script_hashes.push_back(context::script_hash(text));
  }
  return assets;
}

// A page whose script shows that the page API was there first, and under which label.
const std::map<std::string, std::string> TEST_FILES = {
    {"/api.html",
     "<!doctype html><html><head><title>loading</title></head><body>"
     "<script src=\"api.js\"></script></body></html>"},
    {"/api.js",
     "document.title = 'api ' + typeof window.__SHELL__ + ' ' + window.__SHELL__.window.label;"},
    {"/csp.html",
     "<!doctype html><html><head><title>loading</title></head><body>"
     "<script>document.title = 'inline ran';</script><script src=\"csp.js\"></script>"
     "</body></html>"},
    {"/csp.js", "document.title = document.title === 'inline ran' ? 'both ran' : 'hashed ran';"},
};

std::string page_url(std::string_view file) {
  return std::string(BUILT_IN_PAGES) + std::string(file);
}

WindowSpec spec_for(std::string label, std::string url) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = "test";
  spec.inner_size = {480, 360};
  return spec;
}

// Starts a promise in the page and waits for how it ends: {"ok": true, "value": …} or
// {"ok": false, "error": "…"}; null when it never ends in time.
json settle(QWebEngineView* view, const std::string& expression) {
  static int counter = 0;
  const auto key = "__settled" + std::to_string(++counter);
  const auto start = "window." + key + " = null; Promise.resolve().then(() => " + expression +
                     ").then(v => window." + key +
                     " = {ok: true, value: v === undefined ? null : v}, "
                     "e => window." +
                     key + " = {ok: false, error: String(e)}); 0";
  if (!run_js(view, start)) return nullptr;
  json outcome = nullptr;
  wait_until([&] {
    auto text = run_js(view, "JSON.stringify(window." + key + ")");
    if (!text) return false;
    outcome = json::parse(text->toString().toStdString(), nullptr, false);
    return !outcome.is_null();
  });
  return outcome;
}

json failed(std::string text) { return json{{"ok", false}, {"error", std::move(text)}}; }
json succeeded(json value) { return json{{"ok", true}, {"value", std::move(value)}}; }

class PagesTest : public ::testing::Test {
 protected:
  PagesTest() {
    shell.serve_pages(assets);
    shell.set_handlers({.invoke = [this](CommandCall call) {
      std::lock_guard lock(mutex);
      calls.push_back(call.name + "@" + call.window_label);
      if (call.name == "get_server") {
        call.reply(json{{"server", "https://mine.example"},
                        {"suggested", std::string(CLOUD_ADDRESS)},
                        {"cloud", std::string(CLOUD_ADDRESS)}});
        return true;
      }
      if (call.name == "set_server") {
        auto address = text_arg(call, "address");
        if (!address) {
          call.reply(std::unexpected(address.error()));
        } else {
          call.reply(json{{"server", *address}});
        }
        return true;
      }
      if (call.name == "agent_status") {
        call.reply(agent_status);
        return true;
      }
      if (call.name == "screen_bots") {
        call.reply(json::array());
        return true;
      }
      if (call.name == "later") {  // answered from another thread
        workers.emplace_back([reply = call.reply] {
          std::this_thread::sleep_for(50ms);
          reply(json{{"from", "a worker"}});
        });
        return true;
      }
      return false;
    }});
  }
  ~PagesTest() override {
    for (auto& worker : workers) worker.join();
  }

  QWebEngineView* open(const std::string& label, const std::string& url) {
    EXPECT_TRUE(shell.build_window(spec_for(label, url)).has_value());
    return shell.web_view(label);
  }
  QWebEngineView* open_api_page(const std::string& label) {
    auto* view = open(label, page_url("api.html"));
    EXPECT_TRUE(wait_until([&] {
      return view->title() == QString::fromStdString("api object " + label);
    })) << view->title().toStdString();
    return view;
  }
  std::vector<std::string> seen_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void set_agent_status(json status) {
    std::lock_guard lock(mutex);
    agent_status = std::move(status);
  }
  // The window's page again, from its start, with its listen replies held back.
  bool reload_holding_listen_replies(QWebEngineView* view) {
    hold_listen_replies(view->page());
    view->reload();
    return wait_until([&] { return held_listen_replies(view) >= 0; });
  }

  context::EmbeddedAssets assets = make_assets(TEST_FILES);
  QtShell shell{"com.lumerhoft.mirl.test"};
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::thread> workers;
  json agent_status = nullptr;
};

// Loads the channel library into the page, to call the shell past the page API.
bool load_channel_library(QWebEngineView* view) {
  QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!library.open(QIODevice::ReadOnly)) return false;
  return static_cast<bool>(run_js(view, library.readAll().toStdString() + "; 0"));
}

// A script that calls the shell's channel object directly; it settles with [id, ok, value].
std::string raw_call(const std::string& name, const std::string& args_js) {
  return "new Promise(done => new QWebChannel(qt.webChannelTransport, ch => {"
         "  ch.objects.shell.replied.connect((id, ok, v) => done([id, ok, v]));"
         "  ch.objects.shell.call('raw', '" +
         name + "', " + args_js + ", false); }))";
}

TEST_F(PagesTest, TheConnectPageLoadsAndItsScriptReachesTheHandler) {
  const auto real = context::embedded_assets();
  shell.serve_pages(real);
  auto* view = open("connect", page_url("connect.html"));
  ASSERT_TRUE(wait_until([&] { return view->title() == "Welcome to Mirl"; }));
  // The script asked get_server and drew the reply: the own server is filled in.
  EXPECT_TRUE(wait_until([&] {
    auto value = run_js(view, "document.getElementById('server').value");
    return value && value->toString() == "https://mine.example";
  }));
  EXPECT_EQ(run_js(view, "document.getElementById('link-form').hidden")->toBool(), false);
  EXPECT_EQ(seen_calls(), std::vector<std::string>{"get_server@connect"});
  // Its style sheet, mark and policy arrived.
  EXPECT_EQ(run_js(view, "getComputedStyle(document.body).fontSize")->toString(), "14px");
  EXPECT_TRUE(run_js(view, "document.querySelector('img.face').naturalWidth > 0")->toBool());
  EXPECT_EQ(run_js(view, "document.head.firstElementChild.getAttribute('http-equiv')")->toString(),
            "Content-Security-Policy");
}

TEST_F(PagesTest, ThePolicyBlocksInlineScriptsAndLetsTheHashedOneRun) {
  auto* view = open("lend", page_url("csp.html"));
  ASSERT_TRUE(wait_until([&] { return view->title() == "hashed ran"; }))
      << view->title().toStdString();
  const auto policy =
      run_js(view, "document.head.firstElementChild.content")->toString().toStdString();
  EXPECT_EQ(policy, context::page_policy(assets.script_hashes));
}

TEST_F(PagesTest, AddressesNotInTheTableAreNotFound) {
  // The engine resolves dot segments and decodes unreserved escapes before it asks; what is
  // left must be a key exactly.
  const std::map<std::string, bool> loads = {
      {"nope.html", false},    {"api.html?x=1", false},   {"/api.html", false},
      {"api.html%3Fx", false}, {"sub/../api.html", true}, {"%61pi.html", true},
      {"api.html", true},
  };
  for (const auto& [file, expected] : loads) {
    SCOPED_TRACE(file);
    auto* view = open("probe", page_url(file));
    std::optional<bool> loaded;
    QObject::connect(view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
    ASSERT_TRUE(wait_until([&] { return loaded.has_value(); }));
    EXPECT_EQ(*loaded, expected);
    ASSERT_TRUE(shell.destroy_window("probe").has_value());
  }
  // Another host on the scheme holds nothing.
  auto* view = open("probe", "mirl://other/api.html");
  std::optional<bool> loaded;
  QObject::connect(view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
  ASSERT_TRUE(wait_until([&] { return loaded.has_value(); }));
  EXPECT_FALSE(*loaded);
}

TEST_F(PagesTest, LocalPagesCallOwnCommands) {
  auto* view = open_api_page("lend");
  EXPECT_EQ(settle(view, "__SHELL__.invoke('get_server')"),
            succeeded({{"server", "https://mine.example"},
                       {"suggested", std::string(CLOUD_ADDRESS)},
                       {"cloud", std::string(CLOUD_ADDRESS)}}));
  EXPECT_EQ(settle(view, "__SHELL__.invoke('set_server', {address: 'https://a.example'})"),
            succeeded({{"server", "https://a.example"}}));
  EXPECT_EQ(settle(view, "__SHELL__.invoke('set_server', {})"),
            failed("invalid args `address` for command `set_server`: command set_server missing "
                   "required key address"));
  EXPECT_EQ(settle(view, "__SHELL__.invoke('set_server', new Uint8Array([1, 2, 3]))"),
            failed("invalid args `address` for command `set_server`: command set_server "
                   "expected a value for key address but the IPC call used a bytes payload"));
  EXPECT_EQ(settle(view, "__SHELL__.invoke('later')"), succeeded({{"from", "a worker"}}));
  EXPECT_EQ(settle(view, "__SHELL__.invoke('Get_server')"), failed("Command Get_server not found"));
  // A shell operation the list grants but this shell does not have.
  EXPECT_EQ(settle(view, "__SHELL__.invoke('plugin:app|version')"),
            failed("Command plugin:app|version not found"));
  // Not granted to anyone.
  EXPECT_EQ(settle(view, "__SHELL__.invoke('plugin:updater|check')"),
            failed("Command plugin:updater|check not allowed by ACL"));
}

TEST_F(PagesTest, OversizedArgumentsAreRefusedAndThePageGoesOn) {
  auto* view = open_api_page("lend");
  EXPECT_EQ(settle(view, "__SHELL__.invoke('set_server', {address: 'a'.repeat(2 * 1024 * 1024)})"),
            failed("The arguments of set_server are larger than 1 MiB"));
  EXPECT_EQ(settle(view, "__SHELL__.invoke('set_server', new Uint8Array(3 * 1024 * 1024))"),
            failed("The arguments of set_server are larger than 1 MiB"));
  // Past the page API, straight on the channel object: refused by the shell all the same.
  ASSERT_TRUE(load_channel_library(view));
  EXPECT_EQ(settle(view, raw_call("set_server", "JSON.stringify({address: 'b'.repeat(1100000)})")),
            succeeded({"raw", false, "The arguments of set_server are larger than 1 MiB"}));
  EXPECT_EQ(settle(view, raw_call("get_server", "'[[[[' + '['.repeat(500000)")),
            succeeded({"raw", false, "The arguments of get_server are not JSON"}));
  EXPECT_EQ(settle(view, raw_call("get_server", "'['.repeat(129) + ']'.repeat(129)")),
            succeeded({"raw", false,
                       "The arguments of get_server are nested too deep: more than 128 levels"}));
  EXPECT_TRUE(seen_calls().empty());
}

// A window of a built-in page keeps its bridge when it is taken to another page: calls still
// arrive there, and the gate refuses them by the view's address.
TEST_F(PagesTest, RemotePagesInABuiltInPagesWindowAreRefusedAndTheHandlerNeverRuns) {
  testing::FixtureServer server;
  server.script({{"path", "/app"},
                 {"headers", {{"content-type", "text/html"}}},
                 {"body", "<html><head><title>remote</title></head><body>web app</body></html>"}});
  auto* view = open_api_page("lend");
  view->setUrl(QUrl(QString::fromStdString(server.origin() + "/app")));
  ASSERT_TRUE(wait_until([&] { return view->title() == "remote"; }));
  for (const std::string name : {"get_server", "nope", "plugin:event|listen"}) {
    EXPECT_EQ(settle(view, "__SHELL__.invoke('" + name + "', {event: 'x'})"),
              failed("Command " + name + " not allowed by ACL"));
  }
  EXPECT_EQ(settle(view, "__SHELL__.listen('pill', () => {})"),
            failed("Command plugin:event|listen not allowed by ACL"));
  EXPECT_EQ(settle(view, "__SHELL__.window.close()"),
            failed("Command plugin:window|close not allowed by ACL"));
  // Straight on the channel object.
  ASSERT_TRUE(load_channel_library(view));
  EXPECT_EQ(settle(view, raw_call("get_server", "'{}'")),
            succeeded({"raw", false, "Command get_server not allowed by ACL"}));
  // A web page can't take the window to a built-in page either.
  ASSERT_TRUE(run_js(view, "location.href = '" + page_url("api.html") + "'; 0"));
  QThread::msleep(300);
  QCoreApplication::processEvents();
  EXPECT_TRUE(view->url().toString().startsWith(QString::fromStdString(server.origin())));
  EXPECT_TRUE(shell.has_window("lend"));
  EXPECT_TRUE(seen_calls().empty());
}

// Window main and the pop-ups are granted nothing: their pages get no bridge at all, so
// nothing they send can reach the program, however large.
TEST_F(PagesTest, WindowsWithoutGrantsGetNoBridge) {
  testing::FixtureServer server;
  server.script({{"path", "/app"},
                 {"headers", {{"content-type", "text/html"}}},
                 {"body",
                  "<html><head><title>remote</title></head><body>web app<script>"
                  "window.heard = [];"
                  "window.__SHELL_INTERNAL__ = {emit: (e, p) => heard.push([e, p])};"
                  "</script></body></html>"}});
  const std::string remote = server.origin() + "/app";
  struct Case {
    std::string label;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"main", remote},
      {"recording", remote},
      {"sign-in", remote},
      // A built-in page in a window the list names nothing for, and a granted label on a page
      // that is not built in.
      {"main", page_url("api.html")},
      {"recording", page_url("api.html")},
      {"connect", remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " at " + c.url);
    auto* view = open(c.label, c.url);
    std::optional<bool> loaded;
    QObject::connect(view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
    ASSERT_TRUE(wait_until([&] { return loaded.has_value(); }));
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(view->page()->webChannel(), nullptr);
    EXPECT_EQ(view->page()->findChild<PageBridge*>(), nullptr);
    EXPECT_EQ(run_js(view, "typeof window.__SHELL__ + ' ' + typeof window.qt")->toString(),
              "undefined undefined");
    // A 16 MiB message has nowhere to go.
    EXPECT_EQ(run_js(view,
                     "(() => { const big = 'x'.repeat(16 << 20);"
                     "  try { window.qt.webChannelTransport.send(big); return 'sent'; }"
                     "  catch (e) { return e.name; } })()")
                  ->toString(),
              "TypeError");
    ASSERT_TRUE(load_channel_library(view));
    EXPECT_EQ(settle(view, raw_call("get_server", "'{}'")),
              failed("ReferenceError: qt is not defined"));
    // Events sent to the window don't reach the page either, whatever it defines.
    ASSERT_TRUE(shell.emit_to(c.label, "pill", R"({"text": "0:03"})").has_value());
    if (c.url == remote) {
      EXPECT_EQ(run_js(view, "JSON.stringify(heard)")->toString(), "[]");
    }
    ASSERT_TRUE(shell.destroy_window(c.label).has_value());
  }
  EXPECT_TRUE(seen_calls().empty());
}

TEST_F(PagesTest, ListenersHearTheEventsSentToThem) {
  auto* lend = open_api_page("lend");
  auto* pill = open_api_page("call-pill");
  const std::string record =
      "window.heard = []; const keep = (tag) => (e) => heard.push([tag, e.event, e.payload]);";
  ASSERT_TRUE(run_js(lend, record));
  ASSERT_TRUE(run_js(pill, record));
  ASSERT_EQ(settle(lend, "__SHELL__.listen('agent-log', keep('any')).then(() => 1)"), succeeded(1));
  ASSERT_EQ(settle(lend,
                   "__SHELL__.window.listen('pill', keep('own'))"
                   ".then(u => { window.stopOwn = u; return 1; })"),
            succeeded(1));
  ASSERT_EQ(settle(pill, "__SHELL__.window.listen('pill', keep('own')).then(() => 1)"),
            succeeded(1));

  // To lend: lend's listener of every window and its own; to the pill: the pill's own only.
  ASSERT_TRUE(shell.emit_to("lend", "agent-log", R"({"line": "Connected"})").has_value());
  ASSERT_TRUE(shell.emit_to("call-pill", "pill", R"({"text": "0:03"})").has_value());
  ASSERT_TRUE(shell.emit_to("lend", "pill", R"({"text": "lend"})").has_value());
  auto heard = [](QWebEngineView* view) {
    return json::parse(run_js(view, "JSON.stringify(heard)")->toString().toStdString());
  };
  const json lend_heard = {{"any", "agent-log", {{"line", "Connected"}}},
                           {"own", "pill", {{"text", "lend"}}}};
  const json pill_heard = {{"own", "pill", {{"text", "0:03"}}}};
  EXPECT_TRUE(wait_until([&] { return heard(lend) == lend_heard && heard(pill) == pill_heard; }))
      << heard(lend) << heard(pill);

  // Sent to the pill, heard by lend's listener of every window.
  ASSERT_TRUE(shell.emit_to("call-pill", "agent-log", "2").has_value());
  EXPECT_TRUE(wait_until([&] { return heard(lend).size() == 3; }));
  EXPECT_EQ(heard(lend).back(), (json{"any", "agent-log", 2}));

  // Stopped listening: nothing more.
  ASSERT_EQ(settle(lend, "stopOwn()"), succeeded(nullptr));
  ASSERT_TRUE(shell.emit_to("lend", "pill", "3").has_value());
  ASSERT_TRUE(shell.emit_to("lend", "agent-log", "4").has_value());
  EXPECT_TRUE(wait_until([&] { return heard(lend).size() == 4; }));
  EXPECT_EQ(heard(lend).back(), (json{"any", "agent-log", 4}));
}

// The program sends a window its events as soon as it has taken a listen request; the page
// must not lose those that arrive before it is told.
TEST_F(PagesTest, ListenersHearFromTheMomentTheyAsk) {
  auto* view = open_api_page("call-pill");
  ASSERT_TRUE(reload_holding_listen_replies(view));
  ASSERT_TRUE(run_js(view,
                     "window.heard = []; window.told = [];"
                     "const keep = (tag) => (e) => heard.push([tag, e.id, e.payload]);"
                     "__SHELL__.window.listen('pill', keep('own')).then(() => told.push('own'));"
                     "__SHELL__.listen('agent-log', keep('any')).then(() => told.push('any')); 0"));
  ASSERT_TRUE(wait_until([&] { return held_listen_replies(view) == 2; }));
  ASSERT_TRUE(shell.emit_to("call-pill", "pill", R"({"text": "0:04"})").has_value());
  ASSERT_TRUE(shell.emit_to("call-pill", "agent-log", R"("Connected")").has_value());
  auto heard = [&] {
    return json::parse(run_js(view, "JSON.stringify(heard)")->toString().toStdString());
  };
  const json before = {{"own", nullptr, {{"text", "0:04"}}}, {"any", nullptr, "Connected"}};
  EXPECT_TRUE(wait_until([&] { return heard() == before; })) << heard();
  EXPECT_EQ(run_js(view, "told.length")->toInt(), 0);

  // Told: the same listeners, now under the program's ids.
  ASSERT_TRUE(release_listen_replies(view));
  ASSERT_TRUE(wait_until([&] { return run_js(view, "told.length")->toInt() == 2; }));
  ASSERT_TRUE(shell.emit_to("call-pill", "pill", R"({"text": "0:05"})").has_value());
  ASSERT_TRUE(wait_until([&] { return heard().size() == 3; })) << heard();
  EXPECT_EQ(heard().back()[0], "own");
  EXPECT_TRUE(heard().back()[1].is_number_unsigned()) << heard();
  EXPECT_EQ(heard().back()[2], (json{{"text", "0:05"}}));
  EXPECT_EQ(heard().size(), 3u);
}

// A listen the program refuses leaves no listener behind in the page.
TEST_F(PagesTest, ARefusedListenHearsNothingAfterwards) {
  auto* view = open_api_page("lend");
  ASSERT_TRUE(run_js(view,
                     "window.heard = 0; window.added = 0; window.x0 = false;"
                     "for (let i = 0; i < 1024; ++i) {"
                     "  __SHELL__.window.listen('x' + i, () => { window.x0 = true; })"
                     "    .then(() => ++added);"
                     "} 0"));
  ASSERT_TRUE(wait_until([&] { return run_js(view, "added")->toInt() == 1024; }));
  EXPECT_EQ(settle(view, "__SHELL__.window.listen('pill', () => ++heard)"),
            failed("This page has too many listeners"));
  ASSERT_TRUE(shell.emit_to("lend", "pill", R"({"text": "0:03"})").has_value());
  // Events reach the page in the order sent: once the later one is heard, the first has been.
  ASSERT_TRUE(shell.emit_to("lend", "x0", "0").has_value());
  ASSERT_TRUE(wait_until([&] { return run_js(view, "x0")->toBool(); }));
  EXPECT_EQ(run_js(view, "heard")->toInt(), 0);
}

// The lend page takes its first status by a call made after it asked to listen: a change
// sent while the listen answer is on its way is drawn.
TEST_F(PagesTest, TheLendPageDrawsAChangeSentWhileItWaitedToListen) {
  const auto real = context::embedded_assets();
  shell.serve_pages(real);
  const json first = {
      {"computer", "Desk"},   {"paired", true},  {"summary", "Connecting\u2026"},
      {"connected", false},   {"running", true}, {"folders", json::array()},
      {"log", json::array()}, {"device", "PC"},  {"screen", {{"on", true}, {"shown", nullptr}}},
  };
  set_agent_status(first);
  auto* view = open("lend", page_url("lend.html"));
  auto text = [&](const std::string& id) {
    auto value = run_js(view, "document.getElementById('" + id + "')?.textContent");
    return value ? value->toString().toStdString() : std::string("<no answer>");
  };
  ASSERT_TRUE(wait_until([&] { return text("summary") == "Connecting\u2026"; }));
  ASSERT_TRUE(reload_holding_listen_replies(view));
  ASSERT_TRUE(wait_until([&] { return held_listen_replies(view) == 1; }));
  ASSERT_TRUE(wait_until([&] { return text("summary") == "Connecting\u2026"; })) << text("summary");

  json newer = first;
  newer["summary"] = "Lending the screen";
  newer["connected"] = true;
  newer["screen"]["shown"] = {{"state", "acting"}, {"bot", "Ghost"}};
  set_agent_status(newer);
  ASSERT_TRUE(shell.emit_to("lend", "agent-log", R"("Ghost is using the screen")").has_value());
  ASSERT_TRUE(release_listen_replies(view));
  EXPECT_TRUE(wait_until([&] { return text("summary") == "Lending the screen"; }))
      << text("summary");
  EXPECT_EQ(text("screen-now"), "Ghost is using your PC.");
}

TEST_F(PagesTest, EventNamesAndPayloadsStayData) {
  auto* view = open_api_page("call-pill");
  ASSERT_TRUE(run_js(view,
                     "window.__SHELL_INTERNAL__ = {emit(e, p) {"
                     "document.title = e + '|' + JSON.stringify(p)}}; 0"));
  ASSERT_TRUE(shell.emit_to("call-pill", "pill", R"({"seconds": 3, "text": "a'b\"c</script>"})"));
  EXPECT_TRUE(wait_until([&] {
    return view->title() == QString(R"(pill|{"seconds":3,"text":"a'b\"c</script>"})");
  })) << view->title().toStdString();

  // An event name or payload crafted as code stays data.
  ASSERT_TRUE(shell.emit_to("call-pill", "x\"); document.title = ('pwned", "[1, null]"));
  EXPECT_TRUE(wait_until([&] {
    return view->title() == QString(R"(x"); document.title = ('pwned|[1,null])");
  })) << view->title().toStdString();

  auto bad = shell.emit_to("call-pill", "pill", "alert(1)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "the payload of event pill is not JSON");
}

TEST_F(PagesTest, WindowCloseClosesThePagesWindowThroughTheCloseHandler) {
  std::vector<std::string> asked;
  shell.set_handlers({.close_requested = [&](std::string_view label) {
    asked.emplace_back(label);
    return false;
  }});
  auto* view = open_api_page("screen-pill");
  QPointer<QWidget> window = shell.window_widget("screen-pill");
  ASSERT_TRUE(run_js(view, "__SHELL__.window.close(); 0"));
  EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
  EXPECT_FALSE(shell.has_window("screen-pill"));
  EXPECT_EQ(asked, std::vector<std::string>{"screen-pill"});
}

TEST_F(PagesTest, CallsMadeBeforeTheBridgeIsReadyAreAnswered) {
  // The page's first act: a call while the channel is still connecting.
  auto files = TEST_FILES;
  files["/early.js"] =
      "__SHELL__.invoke('get_server').then(r => document.title = 'early ' + r.server);";
  files["/early.html"] =
      "<!doctype html><html><head><title>loading</title></head><body>"
      "<script src=\"early.js\"></script></body></html>";
  assets = make_assets(files);
  auto* view = open("lend", page_url("early.html"));
  EXPECT_TRUE(wait_until([&] { return view->title() == "early https://mine.example"; }))
      << view->title().toStdString();
}

}  // namespace
}  // namespace mirl::qt
