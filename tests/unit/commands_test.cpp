#include "desktop/commands.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "desktop/config.hpp"
#include "desktop/main_window.hpp"
#include "fake_shell.hpp"
#include "link/server_choice.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

CommandCall call(std::string name, nlohmann::json args, bool bytes = false) {
  return CommandCall{.name = std::move(name), .args = std::move(args), .bytes_payload = bytes};
}

TEST(CommandArgs, ReadingTextsFollowTheRules) {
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
  EXPECT_EQ(text_arg(call("set_server", {{"address", "h"}, {"extra", 1}}), "address"), "h");

  auto wrong = flag_arg(call("agent_toggle", {{"on", "yes"}}), "on");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `on` for command `agent_toggle`: "));
  EXPECT_NE(wrong.error().find("boolean"), std::string::npos) << wrong.error();
  EXPECT_FALSE(text_arg(call("set_server", {{"address", nullptr}}), "address"));
  EXPECT_EQ(flag_arg(call("agent_toggle", {{"on", false}}), "on"), false);
}

struct CommandsTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  App app;
  CommandsTest() { app.attach(shell); }

  // Runs a command that answers at once; returns its reply.
  std::optional<std::expected<nlohmann::json, std::string>> invoke_now(std::string name,
                                                                       nlohmann::json args) {
    std::optional<std::expected<nlohmann::json, std::string>> reply;
    bool known = invoke_handler(app, CommandCall{.name = std::move(name),
                                                 .args = std::move(args),
                                                 .reply = [&](auto answer) { reply = answer; }});
    if (!known) return std::nullopt;
    return reply;
  }
};

TEST_F(CommandsTest, GetServerReadsTheFile) {
  nlohmann::json none = {
      {"server", nullptr}, {"suggested", CLOUD_ADDRESS}, {"cloud", CLOUD_ADDRESS}};
  EXPECT_EQ(invoke_now("get_server", nlohmann::json::object()), none);

  Config config;
  config.server = "this-computer";
  ASSERT_TRUE(save_config(app, config));
  EXPECT_EQ(invoke_now("get_server", nullptr), none);

  config.server = "http://homebox:3000";
  ASSERT_TRUE(save_config(app, config));
  auto reply = invoke_now("get_server", nlohmann::json::object());
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((**reply)["server"], "http://homebox:3000");
}

TEST_F(CommandsTest, UnknownNamesAreNotFound) {
  for (std::string name : {"Get_server", "get_server ", "", "agent_status_x", "chime"}) {
    EXPECT_FALSE(invoke_now(name, nlohmann::json::object())) << name;
  }
}

TEST(RememberChoice, SavedListKeepsTheOldServerAndDropsTheChosenOne) {
  struct Case {
    std::optional<std::string> server;
    std::vector<std::string> servers;
    std::string chosen;
    std::vector<std::string> expected;
  };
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
    EXPECT_EQ(config.server, c.chosen);
  }
}

}  // namespace
}  // namespace mirl
