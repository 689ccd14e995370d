/*
 * Checks pairing and lending: the folder-list rules on AgentFile, the agent status actions, the
 * folder-picker flow, and how pairing links are parsed. PairingTest points HOME at a temporary
 * folder so agent files land there, and wires an App to a FakeShell and a one-worker runtime. run
 * spawns a coroutine on that runtime and keeps running the shell's posted main-thread work until
 * the result arrives or 10 s pass. into bridges the awaitable to a promise so plain test code can
 * wait on a future.
 */
#include "services/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "fake_shell.hpp"
#include "link/server.hpp"
#include "net/web_address.hpp"
#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/agent.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using Folders = std::vector<LentFolder>;

// Adding removes every entry with the same path and appends the new one, so {/a,/b,/a} plus /a
// becomes {/b,/a}. Paths match case-sensitively, so /A is a third entry.
TEST(FolderRules, AddReplacesAndMovesToTheEnd) {
  AgentFile file{.folders = {{"/a", true}, {"/b", false}, {"/a", false}}};
  add_folder(file, {"/a", false});
  EXPECT_EQ(file.folders, (Folders{{"/b", false}, {"/a", false}}));
  add_folder(file, {"/b", true});
  EXPECT_EQ(file.folders, (Folders{{"/a", false}, {"/b", true}}));
  add_folder(file, {"/A", true});  // paths compare byte for byte
  EXPECT_EQ(file.folders.size(), 3u);
}

// A value updates every match, and nullopt removes every match. An unknown path changes nothing,
// and "/a/" doesn't match "/a" because paths are compared as written.
TEST(FolderRules, ChangeAndRemoveActOnEveryMatchAndAddNothing) {
  AgentFile file{.folders = {{"/a", false}, {"/b", false}, {"/a", false}}};
  set_folder(file, "/a", true);
  EXPECT_EQ(file.folders, (Folders{{"/a", true}, {"/b", false}, {"/a", true}}));
  set_folder(file, "/c", true);
  EXPECT_EQ(file.folders.size(), 3u);
  set_folder(file, "/a", std::nullopt);
  EXPECT_EQ(file.folders, (Folders{{"/b", false}}));
  set_folder(file, "/a/", std::nullopt);
  EXPECT_EQ(file.folders, (Folders{{"/b", false}}));
}

// Moves the task's result into the promise, letting a non-coroutine thread block on the matching
// future.
boost::asio::awaitable<void> into(
    boost::asio::awaitable<std::expected<nlohmann::json, std::string>> task,
    std::promise<std::expected<nlohmann::json, std::string>> out) {
  auto result = co_await std::move(task);
  out.set_value(std::move(result));
}

struct PairingTest : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv env{"HOME", home.path().string()};
  testing::FakeShell shell{home.path()};
  runtime::Runtime runtime{1, 1};
  App app;

  PairingTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    app.manage(std::make_shared<Server>());
  }
  ~PairingTest() override { testing::shutdown_answering_main(shell, runtime); }

  // Runs a task while this thread answers what it asks of the main thread.
  std::expected<nlohmann::json, std::string> run(
      boost::asio::awaitable<std::expected<nlohmann::json, std::string>> task) {
    std::promise<std::expected<nlohmann::json, std::string>> result;
    auto done = result.get_future();
    boost::asio::co_spawn(runtime.io(), into(std::move(task), std::move(result)),
                          boost::asio::detached);
    // The loop waits 2 ms at a time and runs posted main-thread calls between waits, because the
    // task may need the main thread (the picker does) and would otherwise never finish.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (done.wait_for(2ms) != std::future_status::ready) {
      shell.run_posted();
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the task didn't end";
        return std::unexpected("timeout");
      }
    }
    return done.get();
  }
};

// Setting a folder that isn't lent still answers a status with the same folders and leaves the
// file's folders unchanged. nullopt then removes /a and leaves the list empty.
TEST_F(PairingTest, SetFolderOfAFolderNotLentRewritesTheFileUnchanged) {
  ASSERT_TRUE(save_agent_file({.folders = {{"/a", true}}}));
  auto before = agent_status_json(app);
  auto status = agent_set_folder(app, "/nothing", false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["folders"], before["folders"]);
  EXPECT_EQ(load_agent_file().folders, (Folders{{"/a", true}}));
  status = agent_set_folder(app, "/a", std::nullopt);
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["folders"].empty());
}

// Forgetting drops the server, token and device id and keeps the lent folders and screen settings.
// The status then shows unpaired, a null server and "Not lent".
TEST_F(PairingTest, ForgetKeepsFoldersAndScreen) {
  ASSERT_TRUE(save_agent_file({.server = "http://homebox",
                               .token = "t",
                               .device_id = "d",
                               .folders = {{"/a", true}},
                               .screen = {.on = true, .bots = {"b"}}}));
  auto status = agent_forget(app);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["paired"], false);
  EXPECT_TRUE((*status)["server"].is_null());
  EXPECT_EQ((*status)["summary"], "Not lent");
  EXPECT_EQ(load_agent_file(),
            (AgentFile{.folders = {{"/a", true}}, .screen = {.on = true, .bots = {"b"}}}));
}

// Both directions of the toggle answer a status with nothing running when no agent is paired.
TEST_F(PairingTest, ToggleOffWithoutAnAgentAnswersTheStatus) {
  auto status = agent_toggle(app, false);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], false);
  // On without pairing: nothing to start, still a status.
  status = agent_toggle(app, true);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], false);
}

TEST_F(PairingTest, LendWhileUnpairedSavesTheFolderAndStartsNothing) {
  // The answer is queued before the picker opens. The chosen folder is saved with the flag passed
  // to agent_lend, and the picker opens at HOME, the temporary folder set by the fixture.
  shell.queue_folder_answer(std::optional<std::filesystem::path>("/home/ann/Projects"));
  auto status = run(agent_lend(app, false));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["paired"], false);
  EXPECT_EQ((*status)["running"], false);
  EXPECT_EQ(load_agent_file().folders, (Folders{{"/home/ann/Projects", false}}));
  auto pickers = shell.folder_pickers();
  ASSERT_EQ(pickers.size(), 1u);
  EXPECT_EQ(pickers[0].first, "Choose a folder to lend to Mirl");
  EXPECT_EQ(pickers[0].second, home.path());
}

// An empty answer means the user cancelled: the status comes back with no folders. A picker error
// is passed through as the call's error, and in both cases nothing is saved.
TEST_F(PairingTest, LendCancelledOrRefusedChangesNothing) {
  shell.queue_folder_answer(std::optional<std::filesystem::path>());
  auto status = run(agent_lend(app, true));
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["folders"].empty());
  shell.queue_folder_answer(std::unexpected("Not a local folder: smb://x"));
  status = run(agent_lend(app, true));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Not a local folder: smb://x");
  EXPECT_TRUE(load_agent_file().folders.empty());
}

// The test first waits until the picker is open.
TEST_F(PairingTest, PickerWaitsForTheUserWithoutHoldingTheRunTime) {
  std::promise<std::expected<nlohmann::json, std::string>> result;
  auto done = result.get_future();
  boost::asio::co_spawn(runtime.io(), into(agent_lend(app, true), std::move(result)),
                        boost::asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (shell.folder_pickers().empty() && std::chrono::steady_clock::now() < deadline) {
    shell.run_posted();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(shell.folder_pickers().size(), 1u);
  // The one worker is free while the picker is open.
  std::promise<void> ran;
  // The runtime has a single worker, so this job runs only if the lend task isn't holding it while
  // the picker is open.
  boost::asio::post(runtime.io(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(shell.answer_folder_picker(std::optional<std::filesystem::path>("/x")));
  // After the answer, the task must still finish within the same 10 s deadline and save /x with
  // the flag true.
  while (done.wait_for(2ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    shell.run_posted();
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(load_agent_file().folders, (Folders{{"/x", true}}));
}

TEST_F(PairingTest, PairLinkTextsForLinksThatCantPair) {
  struct Case {
    const char* link;
    const char* error;
  };
  const Case cases[] = {
      {"not a link", "That isn't a pairing link"},
      {"http://homebox/pair/", "That link has no code"},
      {"http://homebox", "That link has no code"},
      {"mailto:someone@example.com", "That link has no code"},
  };
  for (const auto& c : cases) {
    // Every failing link must leave the agent file at its default.
    auto status = run(agent_pair_link(app, c.link));
    ASSERT_FALSE(status) << c.link;
    EXPECT_EQ(status.error(), c.error) << c.link;
  }
  EXPECT_EQ(load_agent_file(), AgentFile{});
}

// A pasted link keeps none of the white space around it, of whatever kind: the link here
// then reaches the check of its code, where one left untrimmed isn't a link at all.
TEST_F(PairingTest, PairLinkTrimsEveryKindOfWhiteSpace) {
  struct Kind {
    const char* name;
    std::string text;
  };
  const std::vector<Kind> kinds = {
      {"space", " "},
      {"tab", "\t"},
      {"line feed", "\n"},
      {"carriage return", "\r"},
      {"vertical tab", "\v"},
      {"form feed", "\f"},
      {"next line", "\xc2\x85"},
      {"no-break space", "\xc2\xa0"},
      {"ogham space mark", "\xe1\x9a\x80"},
      {"en quad", "\xe2\x80\x80"},
      {"em space", "\xe2\x80\x83"},
      {"thin space", "\xe2\x80\x89"},
      {"hair space", "\xe2\x80\x8a"},
      {"line separator", "\xe2\x80\xa8"},
      {"paragraph separator", "\xe2\x80\xa9"},
      {"narrow no-break space", "\xe2\x80\xaf"},
      {"medium mathematical space", "\xe2\x81\x9f"},
      {"ideographic space", "\xe3\x80\x80"},
      {"several kinds", " \xc2\xa0\r\n\xe3\x80\x80\t"},
  };
  // Each kind is put before, after and around the link. The trimmed link lacks a code, so the
  // error must be "has no code" and not "isn't a pairing link".
  for (const Kind& kind : kinds) {
    for (const std::string& link :
         {kind.text + "http://homebox/pair/", "http://homebox/pair/" + kind.text,
          kind.text + "http://homebox/pair/" + kind.text}) {
      EXPECT_EQ(trim_white_space(link), "http://homebox/pair/") << kind.name;
      auto status = run(agent_pair_link(app, link));
      ASSERT_FALSE(status) << kind.name;
      EXPECT_EQ(status.error(), "That link has no code") << kind.name;
    }
  }
  // Not white space: a zero-width space, a word joiner, a byte-order mark, and a no-break
  // space cut in half stay, and the link with them isn't one.
  for (const std::string& kept : {std::string("\xe2\x80\x8b"), std::string("\xe2\x81\xa0"),
                                  std::string("\xef\xbb\xbf"), std::string("\xa0")}) {
    EXPECT_EQ(trim_white_space(kept + "x" + kept), kept + "x" + kept);
    auto status = run(agent_pair_link(app, kept + "http://homebox/pair/c"));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "That isn't a pairing link");
  }
  // A string made only of white space trims to empty.
  EXPECT_EQ(trim_white_space(" \xc2\xa0\t"), "");
  EXPECT_EQ(load_agent_file(), AgentFile{});
}

// With a main window open but no server paired, lend_request finishes without opening a picker.
// The event script it sends reaches the window only once run_posted runs the main thread's queue.
TEST_F(PairingTest, LendRequestWithoutAServerTellsThePage) {
  ASSERT_TRUE(shell.build_window({.label = "main"}));
  std::promise<void> finished;
  auto done = finished.get_future();
  auto task = [](App& app, std::promise<void> finished) -> boost::asio::awaitable<void> {
    auto request = lend_request(app);
    co_await std::move(request);
    finished.set_value();
  };
  boost::asio::co_spawn(runtime.io(), task(app, std::move(finished)), boost::asio::detached);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  shell.run_posted();
  auto scripts = shell.window("main")->scripts;
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(R"("mirl-desktop-lent", { detail: {"error":"Sign in to Mirl first."})"),
            std::string::npos)
      << scripts[0];
  EXPECT_TRUE(shell.folder_pickers().empty());
}

}  // namespace
}  // namespace mirl
