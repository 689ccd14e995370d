/*
 * Tests the gate that decides each call from a page. It answers with one of three routes: the
 * program's own command, a shell operation allowed by the page access list, or a refusal naming
 * the command. The decision uses the call's name, its window label and whether the page was loaded
 * from the program's own scheme. The file also checks the access list's contents, the local-page
 * test, how own commands reach their handler, and the size and nesting limits on call arguments.
 */
#include "shell/gate.hpp"

#include <gtest/gtest.h>

#include <set>

#include "context/access_list.hpp"

namespace mirl {
namespace {

using Route = GateDecision::Route;

GateDecision run() { return {.route = Route::own_command}; }
GateDecision operation() { return {.route = Route::shell_operation}; }
// The exact refusal text the gate must produce for a refused name.
GateDecision refused(std::string_view name) {
  return {.route = Route::refused,
          .refusal = "Command " + std::string(name) + " not allowed by ACL"};
}

TEST(PageAccessList, GrantsEachOperationToTheFourPageWindowsOnly) {
  const auto list = context::page_access_list();
  // The list must hold 113 operations, each named "plugin:<plugin>|<operation>". None is granted
  // to remote pages, and each is granted to exactly the four page windows.
  EXPECT_EQ(list.operations.size(), 113u);
  std::set<std::string> plugins;
  for (const auto& [name, grant] : list.operations) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.starts_with("plugin:"));
    ASSERT_NE(name.find('|'), std::string::npos);
    // Offset 7 is the length of "plugin:", so the substring is the plugin name up to the '|'.
    plugins.insert(name.substr(7, name.find('|') - 7));
    EXPECT_FALSE(grant.remote);
    EXPECT_EQ(grant.windows,
              (std::vector<std::string>{"call-pill", "connect", "lend", "screen-pill"}));
  }
  EXPECT_EQ(plugins,
            (std::set<std::string>{"app", "dialog", "event", "image", "menu", "notification",
                                   "path", "resources", "tray", "webview", "window"}));
  // What the pages rely on, and what they are never given.
  for (auto name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|close",
                    "plugin:dialog|message", "plugin:notification|notify"})
    EXPECT_TRUE(list.operations.contains(name)) << name;
  for (auto name : {"plugin:window|show", "plugin:window|set_title", "plugin:window|create",
                    "plugin:webview|create_webview", "plugin:opener|open_url",
                    "plugin:updater|check", "plugin:updater|download_and_install"})
    EXPECT_FALSE(list.operations.contains(name)) << name;
}

TEST(PageAccessList, NamesTheWindowsOfBuiltInPagesOnly) {
  const auto list = context::page_access_list();
  for (auto label : {"call-pill", "connect", "lend", "screen-pill"})
    EXPECT_TRUE(context::grants_window(list, label)) << label;
  // Labels match exactly: case and trailing spaces count. An empty list grants no window.
  for (auto label : {"main", "recording", "sign-in", "Lend", "lend ", ""})
    EXPECT_FALSE(context::grants_window(list, label)) << label;
  EXPECT_FALSE(context::grants_window(context::PageAccessList{}, "lend"));
}

TEST(Gate, DecidesByNameWindowAndWhereThePageComesFrom) {
  const auto list = context::page_access_list();
  struct Case {
    std::string name;
    std::string label;
    bool local;
    GateDecision want;
  };
  // Own commands run for any local page in any window, even unknown names, and are refused for
  // remote pages. A plugin operation needs a local page, a window the list grants, and a name that
  // is listed exactly. Window "main" gets none of them.
  const std::vector<Case> cases = {
      // Own commands: open to local pages whatever the window, closed to remote ones.
      {"get_server", "connect", true, run()},
      {"agent_status", "lend", true, run()},
      {"call_pill", "call-pill", true, run()},
      {"get_server", "some-other-window", true, run()},
      {"no_such_command", "connect", true, run()},  // the handler says not found
      {"get_server", "main", false, refused("get_server")},
      {"set_server", "connect", false, refused("set_server")},
      {"Get_server", "main", false, refused("Get_server")},
      // Window main shows the web app: nothing of the shell either.
      {"plugin:event|listen", "main", false, refused("plugin:event|listen")},
      {"plugin:event|listen", "main", true, refused("plugin:event|listen")},
      // A pill may listen, notify and show a dialog, but not update or open a link.
      {"plugin:event|listen", "call-pill", true, operation()},
      {"plugin:event|listen", "screen-pill", true, operation()},
      {"plugin:notification|notify", "call-pill", true, operation()},
      {"plugin:dialog|message", "screen-pill", true, operation()},
      {"plugin:updater|check", "call-pill", true, refused("plugin:updater|check")},
      {"plugin:opener|open_url", "call-pill", true, refused("plugin:opener|open_url")},
      {"plugin:window|close", "lend", true, operation()},
      {"plugin:window|show", "lend", true, refused("plugin:window|show")},
      // The same operations from a remote page in a granted window.
      {"plugin:event|listen", "lend", false, refused("plugin:event|listen")},
      {"plugin:window|close", "connect", false, refused("plugin:window|close")},
      // Unknown windows (the pop-ups among them) get no shell operation.
      {"plugin:event|listen", "recording", true, refused("plugin:event|listen")},
      {"plugin:window|close", "sign-in", true, refused("plugin:window|close")},
      {"plugin:event|listen", "Lend", true, refused("plugin:event|listen")},
      {"plugin:event|listen", "", true, refused("plugin:event|listen")},
      // Names are exact.
      {"plugin:event|Listen", "lend", true, refused("plugin:event|Listen")},
      {"plugin:event|listen ", "lend", true, refused("plugin:event|listen ")},
      {"plugin:", "lend", true, refused("plugin:")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.label + (c.local ? " (local)" : " (remote)"));
    EXPECT_EQ(gate_call(list, c.name, c.label, c.local), c.want);
  }
}

TEST(Gate, LocalMeansTheProgramsOwnScheme) {
  EXPECT_TRUE(is_local_page("mirl://app/connect.html"));
  EXPECT_TRUE(is_local_page("mirl://app/pill.html#x"));
  for (auto url : {"https://app.mirl.example/", "http://127.0.0.1:5173/mirl://app/",
                   "mirl-desktop://open", "mirlx://app/", "blob:mirl://app/1234", "about:blank",
                   "data:text/html,mirl://app/", "file:///mirl://app/", ""})
    EXPECT_FALSE(is_local_page(url)) << url;
}

TEST(Gate, OwnCommandsGoToTheHandlerOrFailAsNotFound) {
  std::vector<std::string> handled;
  // The handler returns false for a name it does not handle; run_own_command then sends the reply
  // "Command <name> not found" itself.
  auto invoke = [&](CommandCall call) {
    handled.push_back(call.name + "@" + call.window_label);
    if (call.name != "get_server") return false;
    call.reply(nlohmann::json{{"server", nullptr}});
    return true;
  };
  std::vector<std::expected<nlohmann::json, std::string>> replies;
  auto call = [&](std::string name) {
    return CommandCall{.name = std::move(name),
                       .args = nlohmann::json::object(),
                       .window_label = "connect",
                       .reply = [&](auto reply) { replies.push_back(std::move(reply)); }};
  };
  run_own_command(invoke, call("get_server"));
  run_own_command(invoke, call("Get_server"));
  // With no handler at all the call is still answered, again as not found.
  run_own_command(nullptr, call("get_server"));
  EXPECT_EQ(handled, (std::vector<std::string>{"get_server@connect", "Get_server@connect"}));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], (nlohmann::json{{"server", nullptr}}));
  EXPECT_EQ(replies[1], std::unexpected(std::string("Command Get_server not found")));
  EXPECT_EQ(replies[2], std::unexpected(std::string("Command get_server not found")));
}

TEST(Gate, ArgumentsAreBoundedJson) {
  EXPECT_EQ(read_call_arguments("set_server", R"({"address": "x"})"),
            (nlohmann::json{{"address", "x"}}));
  EXPECT_EQ(read_call_arguments("call_stop", "null"), nlohmann::json(nullptr));
  // Two quotes plus MAX_CALL_ARGUMENTS - 2 letters make exactly MAX_CALL_ARGUMENTS bytes, which is
  // accepted; one trailing space makes it too large.
  const std::string at_limit = "\"" + std::string(MAX_CALL_ARGUMENTS - 2, 'a') + "\"";
  EXPECT_TRUE(read_call_arguments("set_server", at_limit).has_value());
  EXPECT_EQ(read_call_arguments("set_server", at_limit + " "),
            std::unexpected(std::string("The arguments of set_server are larger than 1 MiB")));
  const std::string not_json = "The arguments of get_server are not JSON";
  // Malformed input counts as not JSON even when it opens far more than the nesting limit: 500000
  // unclosed brackets, or 200 brackets closed by only 199.
  for (std::string text :
       {std::string("{"), std::string("{'a': 1}"), std::string(""), std::string(500000, '['),
        std::string(200, '[') + "1" + std::string(199, ']')}) {
    EXPECT_EQ(read_call_arguments("get_server", text), std::unexpected(not_json))
        << text.substr(0, 40);
  }
}

TEST(Gate, ArgumentsNestedDeeperThanTheLimitAreTooDeep) {
  auto nested = [](std::size_t depth, std::string_view inner) {
    std::string text;
    // Odd levels open an object with key "k" and even levels open an array. The closers run in
    // reverse so every level matches its opener.
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\": " : "[";
    text += inner;
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
    return text;
  };
  const std::string too_deep =
      "The arguments of get_server are nested too deep: more than 128 levels";
  // Exactly MAX_CALL_NESTING levels (128, per the message) are accepted; one more level is refused
  // as too deep.
  EXPECT_TRUE(read_call_arguments("get_server", nested(MAX_CALL_NESTING, "1")).has_value());
  for (std::size_t depth : {MAX_CALL_NESTING + 1, std::size_t{200}, std::size_t{100000}}) {
    EXPECT_EQ(read_call_arguments("get_server", nested(depth, "1")), std::unexpected(too_deep))
        << depth;
  }
  // Brackets inside strings are text, not nesting.
  const std::string deep_text = "{\"a\": \"" + std::string(500, '[') + "\\\"\"}";
  EXPECT_TRUE(read_call_arguments("get_server", deep_text).has_value());
}

}  // namespace
}  // namespace mirl
