/*
 * Tests the desktop command layer: the text_arg and flag_arg readers and their error texts,
 * dispatch by name through invoke_handler, the server and lending commands, and remember_choice's
 * list of saved servers. CommandsTest attaches a FakeShell rooted in a temporary folder to an App.
 * LendingCommandsTest also attaches a Runtime and the startup states, for commands that answer
 * from a task. Replies come through the CommandCall's reply callback: invoke_now reads it back at
 * once, and invoke_and_wait waits for it through a promise.
 */
#include "desktop/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/config.hpp"
#include "desktop/main_window.hpp"
#include "fake_shell.hpp"
#include "link/server_choice.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/agent_file.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

// bytes marks the call as carrying a bytes payload, which text_arg rejects even when the key is
// present.
CommandCall call(std::string name, nlohmann::json args, bool bytes = false) {
  return CommandCall{.name = std::move(name), .args = std::move(args), .bytes_payload = bytes};
}

TEST(CommandArgs, ReadingTextsFollowTheRules) {
  // An error names the key and the command, then gives the reason, in the exact text compared
  // here.
  EXPECT_EQ(text_arg(call("set_server", nlohmann::json::object()), "address"),
            std::unexpected(std::string("invalid args `address` for command `set_server`: command "
                                        "set_server missing required key address")));
  // A non-object argument has no keys at all.
  EXPECT_EQ(text_arg(call("set_server", nlohmann::json::array({"x"})), "address"),
            std::unexpected(std::string("invalid args `address` for command `set_server`: command "
                                        "set_server missing required key address")));
  EXPECT_EQ(text_arg(call("set_server", {{"address", "x"}}, true), "address"),
            std::unexpected(std::string(
                "invalid args `address` for command `set_server`: command set_server expected a "
                "value for key address but the IPC call used a bytes payload")));
  // Keys other than the one read are ignored.
  EXPECT_EQ(text_arg(call("set_server", {{"address", "h"}, {"extra", 1}}), "address"), "h");

  auto wrong = flag_arg(call("agent_toggle", {{"on", "yes"}}), "on");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `on` for command `agent_toggle`: "));
  EXPECT_NE(wrong.error().find("boolean"), std::string::npos) << wrong.error();
  // A null value is not a text, so reading it fails.
  EXPECT_FALSE(text_arg(call("set_server", {{"address", nullptr}}), "address"));
  // flag_arg returns the boolean itself; false is a value, not a failure.
  EXPECT_EQ(flag_arg(call("agent_toggle", {{"on", false}}), "on"), false);
}

struct CommandsTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  App app;
  // The shell is attached before any command runs, so config paths resolve under dir.
  CommandsTest() { app.attach(shell); }

  // Runs a command that answers at once; returns its reply.
  std::optional<std::expected<nlohmann::json, std::string>> invoke_now(std::string name,
                                                                       nlohmann::json args) {
    std::optional<std::expected<nlohmann::json, std::string>> reply;
    // reply is captured by reference, so this helper suits only commands that answer before
    // invoke_handler returns; a known command that answers later leaves reply empty and looks like
    // an unknown one.
    bool known = invoke_handler(app, CommandCall{.name = std::move(name),
                                                 .args = std::move(args),
                                                 .reply = [&](auto answer) { reply = answer; }});
    // invoke_handler reports whether it knows the name; an unknown name gives nullopt.
    if (!known) return std::nullopt;
    return reply;
  }
};

TEST_F(CommandsTest, GetServerReadsTheFile) {
  nlohmann::json none = {
      {"server", nullptr}, {"suggested", CLOUD_ADDRESS}, {"cloud", CLOUD_ADDRESS}};
  // With no saved server, server is null, and both suggested and cloud hold CLOUD_ADDRESS.
  EXPECT_EQ(invoke_now("get_server", nlohmann::json::object()), none);

  Config config;
  config.server = "this-computer";
  ASSERT_TRUE(save_config(app, config));
  // A saved "this-computer" reads back as no server, and null args are accepted like an empty
  // object.
  EXPECT_EQ(invoke_now("get_server", nullptr), none);

  config.server = "http://homebox:3000";
  ASSERT_TRUE(save_config(app, config));
  auto reply = invoke_now("get_server", nlohmann::json::object());
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((**reply)["server"], "http://homebox:3000");
}

TEST_F(CommandsTest, UnknownNamesAreNotFound) {
  // Names must match exactly: case, trailing spaces and suffixes all count.
  for (std::string name : {"Get_server", "get_server ", "", "agent_status_x", "chime"}) {
    EXPECT_FALSE(invoke_now(name, nlohmann::json::object())) << name;
  }
}

struct LendingCommandsTest : CommandsTest {
  // HOME points at the temporary folder while the fixture lives.
  testing::ScopedEnv home{"HOME", dir.path().string()};
  runtime::Runtime runtime{1, 1};
  LendingCommandsTest() {
    app.attach(runtime);
    register_startup_states(app);
  }
  ~LendingCommandsTest() override { testing::shutdown_answering_main(shell, runtime); }

  // Runs a command that may answer from a task; waits for the reply.
  std::expected<nlohmann::json, std::string> invoke_and_wait(std::string name,
                                                             nlohmann::json args) {
    // The promise is shared, so the reply callback keeps it alive even if it runs after a task
    // ends.
    auto reply = std::make_shared<std::promise<std::expected<nlohmann::json, std::string>>>();
    auto answered = reply->get_future();
    EXPECT_TRUE(invoke_handler(
        app, CommandCall{.name = std::move(name),
                         .args = std::move(args),
                         .reply = [reply](auto answer) { reply->set_value(std::move(answer)); }}));
    // A reply that hasn't come within 10 s becomes the error "no reply", so the test fails instead
    // of blocking.
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return std::unexpected("no reply");
    }
    return answered.get();
  }
};

TEST_F(LendingCommandsTest, InlineCommandsReadTheirArgumentsAndAnswerTheStatus) {
  // Two lent folders, both changeable, give agent_set_folder something to change and to remove.
  ASSERT_TRUE(save_agent_file({.folders = {{"/a", true}, {"/b", true}}}));
  auto status = invoke_now("agent_status", nullptr);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["paired"], false);

  // The outer * unwraps the known-command optional, and the inner expected is false when an
  // argument read fails. agent_toggle fails without "on" and with a non-boolean.
  EXPECT_FALSE(*invoke_now("agent_toggle", nlohmann::json::object()));
  EXPECT_FALSE(*invoke_now("agent_toggle", {{"on", "yes"}}));
  EXPECT_TRUE(*invoke_now("agent_toggle", {{"on", false}}));

  EXPECT_FALSE(*invoke_now("agent_set_folder", {{"canChange", true}}));
  // Failed reads change nothing: both folders stay.
  EXPECT_FALSE(*invoke_now("agent_set_folder", {{"path", "/a"}, {"canChange", "no"}}));
  EXPECT_EQ(load_agent_file().folders.size(), 2u);
  ASSERT_TRUE(*invoke_now("agent_set_folder", {{"path", "/a"}, {"canChange", false}}));
  EXPECT_EQ(load_agent_file().folders, (std::vector<LentFolder>{{"/a", false}, {"/b", true}}));
  // A null canChange removes /a, and the next call removes /b, so the list ends empty.
  ASSERT_TRUE(*invoke_now("agent_set_folder", {{"path", "/a"}, {"canChange", nullptr}}));
  ASSERT_TRUE(*invoke_now("agent_set_folder", {{"path", "/b"}}));  // missing counts as null
  EXPECT_TRUE(load_agent_file().folders.empty());

  // agent_forget answers with a status whose summary then reads "Not lent".
  status = invoke_now("agent_forget", nlohmann::json::object());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["summary"], "Not lent");
}

TEST_F(LendingCommandsTest, TaskCommandsAnswerWhenTheyEnd) {
  // These commands answer from a task, so even argument and link errors arrive through the reply;
  // text with spaces around it that isn't a pairing link is refused.
  auto reply = invoke_and_wait("agent_pair_link", {{"link", "  not a link "}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "That isn't a pairing link");
  reply = invoke_and_wait("agent_pair_link", nlohmann::json::object());
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("missing required key link"), std::string::npos);
  reply = invoke_and_wait("agent_lend", nlohmann::json::object());
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("missing required key canChange"), std::string::npos);
  // agent_lend fails on its arguments before any folder picker is opened.
  EXPECT_TRUE(shell.folder_pickers().empty());
}

TEST(RememberChoice, SavedListKeepsTheOldServerAndDropsTheChosenOne) {
  struct Case {
    std::optional<std::string> server;
    std::vector<std::string> servers;
    std::string chosen;
    std::vector<std::string> expected;
  };
  // Traced: with server a and list [b, c], choosing b puts the old a first and drops b, giving [a,
  // c]. "this-computer" is never added. An old server already listed keeps its place rather than
  // moving to the front, and the chosen server is removed wherever it sits.
  const std::vector<Case> cases = {
      {"http://a", {"http://b", "http://c"}, "http://b", {"http://a", "http://c"}},
      {"http://b", {"http://a", "http://c"}, "http://a", {"http://b", "http://c"}},
      {"this-computer", {"http://c"}, "http://a", {"http://c"}},
      {"http://a", {"http://c", "http://a"}, "http://a", {"http://c"}},
      {"http://a", {"http://c", "http://a"}, "http://b", {"http://c", "http://a"}},
      {std::nullopt, {}, "http://a", {}},
  };
  for (const Case& c : cases) {
    Config config;
    config.server = c.server;
    config.servers = c.servers;
    remember_choice(config, c.chosen);
    EXPECT_EQ(config.servers, c.expected) << c.chosen;
    // In every case the choice becomes the current server.
    EXPECT_EQ(config.server, c.chosen);
  }
}

}  // namespace
}  // namespace mirl
