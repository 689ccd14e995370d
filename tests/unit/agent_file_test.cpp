/*
 * Tests the agent record kept in .mirl/agent.json under a temporary HOME. Saving writes
 * pretty-printed JSON with camelCase keys in a fixed order and owner-only rights, creating the
 * folder if needed and leaving nothing else beside the file. Loading is strict: any broken rule
 * gives the whole default record, while unknown members are ignored and vanish on the next save.
 * Loads must notice rewrites that keep the size and modification time, and once a stamp has
 * settled a repeated load gives the same record.
 */
#include "services/agent_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

struct AgentFileTest : ::testing::Test {
  testing::TempDir home;
  // HOME is redirected for the fixture's lifetime, so agent_file_path, load and save all act
  // inside the temporary folder.
  testing::ScopedEnv env{"HOME", home.path().string()};

  fs::path file() const { return home.path() / ".mirl" / "agent.json"; }
  void write(std::string_view text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

// Every member is set, so tests that use this record see every key written.
AgentFile paired_record() {
  return {.server = "http://homebox:3000",
          .token = "secret",
          .device_id = "device-1",
          .folders = {{.path = "/home/a/docs", .can_change = true},
                      {.path = "/home/a/pics", .can_change = false}},
          .screen = {.on = true, .bots = {"bot-1", "bot-2"}}};
}

TEST_F(AgentFileTest, PathIsInTheProfileFolder) {
  EXPECT_EQ(agent_file_path(), home.path() / ".mirl" / "agent.json");
}

TEST_F(AgentFileTest, NoFolderNoFileReadsAsDefaultAndTheFirstSaveCreatesBoth) {
  EXPECT_EQ(load_agent_file(), AgentFile{});
  ASSERT_TRUE(save_agent_file(paired_record()));
  EXPECT_EQ(load_agent_file(), paired_record());
}

TEST_F(AgentFileTest, WritesKeysInOrderPrettyPrintedWithoutFinalLineBreak) {
  ASSERT_TRUE(save_agent_file(paired_record()));
  // Exact text: two-space indent, keys in declaration order, and no line break after the closing
  // brace.
  EXPECT_EQ(read(), R"({
  "server": "http://homebox:3000",
  "token": "secret",
  "deviceId": "device-1",
  "folders": [
    {
      "path": "/home/a/docs",
      "canChange": true
    },
    {
      "path": "/home/a/pics",
      "canChange": false
    }
  ],
  "screen": {
    "on": true,
    "bots": [
      "bot-1",
      "bot-2"
    ]
  }
})");
}

TEST_F(AgentFileTest, EmptyObjectReadsAsDefaultAndSavesWithoutAbsentKeys) {
  write("{}");
  EXPECT_EQ(load_agent_file(), AgentFile{});
  ASSERT_TRUE(save_agent_file(load_agent_file()));
  // Absent server, token and deviceId write no key, while folders and screen are always written,
  // even when empty or false.
  EXPECT_EQ(read(), R"({
  "folders": [],
  "screen": {
    "on": false,
    "bots": []
  }
})");
}

TEST_F(AgentFileTest, HoldsOnlyItsOwnersRights) {
  ASSERT_TRUE(save_agent_file(paired_record()));
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // Masking with 0777 compares only the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // Also when the file was there before with wider rights.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(save_agent_file(paired_record()));
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // Nothing but the file is left beside it.
  std::size_t entries = 0;
  // A single entry shows that the save left no temporary file in the folder.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(AgentFileTest, ReadsTheRulesMembers) {
  struct Case {
    const char* text;
    AgentFile expected;
  };
  const Case cases[] = {
      {R"( {"token": null, "server": "s", "deviceId": null} )", {.server = "s"}},
      {R"({"screen": {}})", {}},
      {R"({"screen": {"on": true}})", {.screen = {.on = true}}},
      {R"({"screen": {"bots": ["b"], "extra": 1}})", {.screen = {.bots = {"b"}}}},
      {R"({"folders": [{"path": "p", "canChange": false, "note": [1]}]})",
       {.folders = {{.path = "p", .can_change = false}}}},
      // Unknown members are ignored, however often and wherever they appear.
      {R"({"added": 1, "added": {"x": [true]}, "token": "t"})", {.token = "t"}},
      {"\t\r\n{\"token\":\"t\"}\n ", {.token = "t"}},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(load_agent_file(), c.expected) << c.text;
  }
}

TEST_F(AgentFileTest, AnyBrokenRuleReadsAsTheWholeDefault) {
  // Each case breaks one rule: a missing or wrong-typed field, a recognised member given twice,
  // trailing text or a trailing comma, a comment, a byte-order mark, invalid UTF-8, a value that
  // isn't an object, empty text, or a NUL after the object. A single break discards even the valid
  // token.
  const std::string_view cases[] = {
      R"({"token": "t", "folders": [{"path": "p"}]})"sv,                   // no canChange
      R"({"token": "t", "folders": [{"canChange": true}]})"sv,             // no path
      R"({"token": "t", "folders": [{"path": 1, "canChange": true}]})"sv,  // wrong type
      R"({"token": "t", "folders": [{"path": "p", "canChange": "yes"}]})"sv,
      R"({"token": "t", "folders": {}})"sv,
      R"({"token": "t", "folders": ["p"]})"sv,
      R"({"token": 5})"sv,
      R"({"token": "t", "server": "a", "server": "b"})"sv,  // a recognised member twice
      R"({"token": "t", "screen": {"on": true, "on": false}})"sv,
      R"({"token": "t", "folders": [{"path": "p", "path": "q", "canChange": true}]})"sv,
      R"({"token": "t", "screen": {"bots": ["a", 2]}})"sv,
      R"({"token": "t", "screen": {"on": 1}})"sv,
      R"({"token": "t", "screen": []})"sv,
      R"({"token": "t"} x)"sv,  // text after the object
      R"({"token": "t",})"sv,   // trailing comma
      R"({"token": "t"} // note)"sv,
      "\xEF\xBB\xBF{\"token\": \"t\"}"sv,  // byte-order mark
      "{\"token\": \"t\xff\"}"sv,          // not UTF-8
      R"(["token"])"sv,
      ""sv,
      "{\"token\": \"t\"}\0"sv,
  };
  for (std::string_view text : cases) {
    write(text);
    EXPECT_EQ(load_agent_file(), AgentFile{}) << text;
  }
}

TEST_F(AgentFileTest, UnreadableFileReadsAsDefault) {
  // A folder where the file should be makes the read fail, and a failed read gives the default
  // record.
  fs::create_directories(file());  // a folder in the file's place
  EXPECT_EQ(load_agent_file(), AgentFile{});
}

TEST_F(AgentFileTest, UnknownMembersAreGoneAfterTheNextSave) {
  write(R"({"token": "t", "other": 1})");
  ASSERT_TRUE(save_agent_file(load_agent_file()));
  EXPECT_EQ(read().find("other"), std::string::npos);
  EXPECT_EQ(load_agent_file().token, "t");
}

TEST_F(AgentFileTest, EscapesAndUtf8RoundTrip) {
  AgentFile record{.folders = {{.path = "C:\\Users\\Zoë\\\"quoted\"\n", .can_change = true}}};
  ASSERT_TRUE(save_agent_file(record));
  EXPECT_NE(read().find(R"("C:\\Users\\Zoë\\\"quoted\"\n")"), std::string::npos) << read();
  EXPECT_EQ(load_agent_file(), record);
}

TEST_F(AgentFileTest, SaveFailsWithTheSystemsTextWhenTheFolderCantBeMade) {
  // A plain file named .mirl blocks the folder. The save fails with a non-empty system message,
  // and the file is left as it was.
  std::ofstream(home.path() / ".mirl") << "in the way";
  auto saved = save_agent_file(paired_record());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".mirl"));
  EXPECT_EQ(load_agent_file(), AgentFile{});
}

TEST_F(AgentFileTest, AChangeIsSeenWhenItKeepsTheSizeTheFileAndTheModificationTime) {
  // Written just before a read: never taken as settled, so a rewrite of the same size in the
  // same tick of the file clock is still read.
  write(R"({"token": "aaaa"})");
  // Each write lands just before a read, so its stamp is too recent to count as settled and the
  // next load reads the file again.
  EXPECT_EQ(load_agent_file().token, "aaaa");
  write(R"({"token": "bbbb"})");
  EXPECT_EQ(load_agent_file().token, "bbbb");
  ASSERT_TRUE(save_agent_file({.token = "cccc"}));
  EXPECT_EQ(load_agent_file().token, "cccc");

  // Settled: the record read is kept while the file keeps its stamp.
  write(R"({"token": "dddd"})");
  // The modification time is kept so that it can be put back after a later rewrite.
  const auto written = fs::last_write_time(file());
  ASSERT_TRUE(platform::file_stamp(file()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 100 ms, for at most 10 s, until file_stamp counts the file's stamp as settled at
  // the current time.
  while (
      !platform::stamp_settled(*platform::file_stamp(file()), std::chrono::system_clock::now())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(load_agent_file().token, "dddd");
  EXPECT_EQ(load_agent_file().token, "dddd");
  // Rewritten in place with the same size and its modification time put back: the change
  // time still tells.
  write(R"({"token": "eeee"})");
  fs::last_write_time(file(), written);
  // The same size with the modification time put back would pass a size-and-time comparison, but
  // the change time still differs.
  EXPECT_EQ(load_agent_file().token, "eeee");
  // Another profile folder is another file.
  testing::TempDir other;
  testing::ScopedEnv moved{"HOME", other.path().string()};
  // A new HOME means a new path, so the earlier record is not returned and the missing file reads
  // as default.
  EXPECT_EQ(load_agent_file(), AgentFile{});
}

}  // namespace
}  // namespace mirl
