/*
 * Exercises choose_server against the fixture server. The typed address is normalised to an origin
 * and its /health is asked; it is accepted only when the reply's ok is the boolean true. An
 * accepted address is then saved as the config's server and made current, and posted main-thread
 * work rebuilds or shows window main. A refusal, a body cut short or a failed save leaves the
 * current server as it was. choose runs the task to its end on the runtime, and pump then stands
 * in for the main thread so the window changes can be checked.
 */
#include "link/server_choice.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/config.hpp"
#include "fake_shell.hpp"
#include "fixture_server.hpp"
#include "link/server.hpp"
#include "runtime/runtime.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

// A loopback port where nothing listens.
int closed_port() {
  // Binding with port zero lets the system pick a free loopback port, getsockname reads it back,
  // and closing without ever listening leaves nothing there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

struct ServerChoiceTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  testing::FixtureServer fixture;
  runtime::Runtime runtime{2, 2};
  App app;

  ServerChoiceTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    app.manage(std::make_shared<Server>());
  }

  std::expected<std::string, std::string> choose(std::string address) {
    auto task = choose_server(app, std::move(address));
    return runtime.block_on(std::move(task));
  }
  // Plays the main thread until the posted work settles.
  void pump() {
    // This makes three hundred rounds of 10 ms, about three seconds of running whatever was posted
    // to the main thread.
    for (int i = 0; i < 300; ++i) {
      shell.run_posted();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST_F(ServerChoiceTest, OnlyOkTrueCountsWhateverTheStatus) {
  struct Case {
    nlohmann::json rule;
    bool accepted;
  };
  // Status does not decide here: a 500 with ok true is accepted, while an HTML page, the string
  // true, the number 1, false and an array are each refused.
  const std::vector<Case> cases = {
      {{{"status", 500}, {"json", {{"ok", true}}}}, true},
      {{{"status", 200}, {"body", "<html><body>Hello</body></html>"}}, false},
      {{{"status", 200}, {"json", {{"ok", "true"}}}}, false},
      {{{"status", 200}, {"json", {{"ok", 1}}}}, false},
      {{{"status", 200}, {"json", {{"ok", false}}}}, false},
      {{{"status", 200}, {"json", nlohmann::json::array({true})}}, false},
  };
  for (const Case& c : cases) {
    nlohmann::json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "/health";
    fixture.script(rule);
    auto result = choose(fixture.origin());
    if (c.accepted) {
      EXPECT_EQ(result, fixture.origin()) << rule.dump();
    } else {
      EXPECT_EQ(result, std::unexpected(fixture.origin() + " answered, but it isn't a Mirl server"))
          << rule.dump();
    }
  }
  pump();  // the accepted choice's rebuild of window main ends before the app goes
}

TEST_F(ServerChoiceTest, AHealthReplyWhoseBodyBreaksOffAnsweredButIsNoMirlServer) {
  const std::string ok = nlohmann::json({{"ok", true}}).dump();
  // A head without a whole body is refused as no Mirl server, even when the bytes before the cut
  // are valid JSON with ok true. Only a reply with no head at all counts as nothing answering.
  const std::vector<nlohmann::json> cases = {
      // What came before the cut is {"ok":true} itself.
      {{"status", 200}, {"body", ok + "    "}, {"cut_at", ok.size()}},
      {{"status", 200}, {"body", ok}, {"cut_at", 4}, {"chunked", true}},
      {{"status", 500}, {"body", ok}, {"cut_at", 0}},
  };
  for (const auto& c : cases) {
    nlohmann::json rule = c;
    rule["method"] = "GET";
    rule["path"] = "/health";
    fixture.script(rule);
    EXPECT_EQ(choose(fixture.origin()),
              std::unexpected(fixture.origin() + " answered, but it isn't a Mirl server"))
        << rule.dump();
  }
  // No head at all is nothing answering.
  fixture.script({{"method", "GET"}, {"path", "/health"}, {"close", true}});
  EXPECT_EQ(choose(fixture.origin()),
            std::unexpected("Nothing answered at " + fixture.origin() +
                            ". Check the address and that the server is running."));
  // Neither refusal touched the saved config or the current server.
  EXPECT_FALSE(load_config(app).server);
  EXPECT_FALSE(current_server(app));
}

TEST_F(ServerChoiceTest, NothingListeningNamesTheNormalisedAddress) {
  int port = closed_port();
  auto result = choose("  127.0.0.1:" + std::to_string(port) + "/some/path ");
  EXPECT_EQ(result, std::unexpected("Nothing answered at http://127.0.0.1:" + std::to_string(port) +
                                    ". Check the address and that the server is running."));
  EXPECT_FALSE(load_config(app).server);
  EXPECT_FALSE(current_server(app));
  // A scheme other than http or https is refused with its own message.
  EXPECT_EQ(choose("ftp://x"), std::unexpected(std::string("Use an http or https address")));
}

TEST_F(ServerChoiceTest, ChoiceIsSavedMadeCurrentAndRebuildsMain) {
  Config config;
  config.server = "http://a.example";
  // The chosen origin is already in the servers list, and the current server, a.example, is not.
  config.servers = {fixture.origin(), "http://c.example"};
  ASSERT_TRUE(save_config(app, config));
  ASSERT_TRUE(shell.build_window({.label = "main", .url = "http://a.example"}));
  ASSERT_TRUE(shell.build_window({.label = "connect"}));

  // Typed without a scheme: the check, the file and the reply use the origin form.
  std::string typed = "127.0.0.1:" + std::to_string(fixture.port());
  EXPECT_EQ(choose(typed), fixture.origin());
  Config saved = load_config(app);
  EXPECT_EQ(saved.server, fixture.origin());
  // After the choice, the chosen origin has left the list and the previous server, a.example, is
  // in it, ahead of c.example.
  EXPECT_EQ(saved.servers, (std::vector<std::string>{"http://a.example", "http://c.example"}));
  EXPECT_EQ(current_server(app), fixture.origin());
  auto health = fixture.requests();
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.back()["path"], "/health");
  // The health check goes out without cookie or origin headers.
  EXPECT_FALSE(health.back()["headers"].contains("cookie"));
  EXPECT_FALSE(health.back()["headers"].contains("origin"));

  pump();
  ASSERT_TRUE(shell.window("main"));
  EXPECT_EQ(shell.window("main")->spec.url, fixture.origin());
  // Once the posted work has run, main points at the new origin and the connect window is gone.
  EXPECT_FALSE(shell.has_window("connect"));
}

TEST_F(ServerChoiceTest, ChoosingTheCurrentServerAgainShowsMainWithoutRebuilding) {
  Config config;
  config.server = fixture.origin();
  ASSERT_TRUE(save_config(app, config));
  ASSERT_TRUE(shell.build_window({.label = "main", .url = "kept", .visible = false}));
  EXPECT_EQ(choose(fixture.origin()), fixture.origin());
  pump();
  ASSERT_TRUE(shell.window("main"));
  // Main keeps its url, so it was not rebuilt, and it is made visible.
  EXPECT_EQ(shell.window("main")->spec.url, "kept");
  EXPECT_TRUE(shell.window("main")->visible);
}

TEST_F(ServerChoiceTest, FailedSaveLeavesEverythingAsItWas) {
  { std::ofstream(dir.path() / "config") << "x"; }  // no config folder can be made
  // A file named config where the folder should go makes the save fail, so the choice returns an
  // error and no server becomes current.
  auto result = choose(fixture.origin());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(current_server(app));
}

}  // namespace
}  // namespace mirl
