/*
 * Tests the file helpers that write a whole file through a temporary copy beside it, either at
 * once (replace_file) or in pieces (FileReplacement, which changes nothing until commit). They
 * also cover the stamp of size, inode and times used to notice changes, the check that a stamp is
 * old enough to trust, and the cleanup of leftover copies. The small helpers read bytes,
 * permission bits and folder entry counts. The entry count is how each test proves that no copy
 * was left behind.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace mirl::platform {
namespace {

namespace fs = std::filesystem;

// Read in binary mode so embedded NUL bytes come back intact.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  return st.st_mode & 07777;
}

std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(ReplaceFile, ReplacesTheWholeFileWithTheModeAndNoCopyLeft) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "saved.json";
  std::ofstream(file) << "an older and much longer text than the new one";
  ::chmod(file.c_str(), 0644);

  // The new text is shorter than the old and holds a NUL. Reading back exactly these 9 bytes shows
  // the old tail is gone and the NUL survived.
  const std::string bytes("new\0bytes", 9);
  ASSERT_TRUE(replace_file(file, bytes));
  EXPECT_EQ(read_all(file), bytes);
  // Without a mode argument the result is 0600, even though the old file was 0644.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1u);

  ASSERT_TRUE(replace_file(file, "", 0640));
  EXPECT_EQ(read_all(file), "");
  EXPECT_EQ(mode_of(file), 0640u);
}

TEST(ReplaceFile, MissingFolderIsAnErrorAndLeavesNothing) {
  testing::TempDir dir;
  auto written = replace_file(dir.path() / "gone" / "saved.json", "bytes");
  ASSERT_FALSE(written);
  // The error is the system's message text for ENOENT, and the missing folder is not created.
  EXPECT_EQ(written.error(), std::system_category().message(ENOENT));
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(ReplaceFile, FailedRenameRemovesTheCopyAndKeepsTheTarget) {
  testing::TempDir dir;
  // A non-empty folder in the way makes the rename fail after the copy is written.
  const fs::path target = dir.path() / "saved.json";
  fs::create_directories(target / "inside");
  auto written = replace_file(target, "bytes");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  // After the failed rename only the blocking folder remains, so the copy written before the
  // rename was deleted.
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(FileReplacement, PiecesReplaceTheFileOnlyAtTheCommit) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "move.json";
  std::ofstream(file) << "old";

  auto replacement = FileReplacement::open(file);
  ASSERT_TRUE(replacement) << replacement.error();
  ASSERT_TRUE(replacement->write("one "));
  ASSERT_TRUE(replacement->write(std::string("\0two", 4)));
  EXPECT_EQ(read_all(file), "old");
  // The second entry is the copy being written beside the file; the target still reads "old".
  EXPECT_EQ(entries_in(dir.path()), 2u);
  ASSERT_TRUE(replacement->commit());
  EXPECT_EQ(read_all(file), std::string("one \0two", 8));
  EXPECT_EQ(entries_in(dir.path()), 1u);
  // After commit the replacement accepts no further writes.
  EXPECT_FALSE(replacement->write("more"));

  // Dropped before its commit, a replacement leaves the file and no copy.
  {
    auto dropped = FileReplacement::open(file);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("half"));
  }
  EXPECT_EQ(read_all(file), std::string("one \0two", 8));
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(FileStamp, OnlyARegularFileHasOneAndAReplacementChangesIt) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "agent.json";
  EXPECT_EQ(file_stamp(file), std::nullopt);
  EXPECT_EQ(file_stamp(dir.path()), std::nullopt);

  ASSERT_TRUE(replace_file(file, "12345"));
  const auto first = file_stamp(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5);
  EXPECT_EQ(file_stamp(file), first) << "nothing happened to it";
  ASSERT_TRUE(replace_file(file, "54321"));
  const auto second = file_stamp(file);
  ASSERT_TRUE(second);
  // A replacement renames a new file into place, so the inode differs even though the size is the
  // same.
  EXPECT_NE(second->inode, first->inode);
  EXPECT_NE(second, first);
}

TEST(FileStamp, SettledOnlyWhenBothTimesLieWellBeforeTheRead) {
  using namespace std::chrono;
  const auto taken = system_clock::time_point(seconds(1'700'000'000));
  // ns(d) gives the nanoseconds since the epoch of the moment d before taken; a negative d lies
  // after taken.
  const auto ns = [&](auto before) {
    return duration_cast<nanoseconds>((taken - before).time_since_epoch()).count();
  };
  struct Case {
    std::int64_t modified;
    std::int64_t changed;
    bool settled;
  };
  // Both times must be old: 4 s before the read counts as settled, 2 s does not, either time set
  // within the last millisecond spoils it, and a time after the read never settles.
  const Case cases[] = {
      {ns(minutes(5)), ns(minutes(5)), true},
      {ns(seconds(4)), ns(seconds(4)), true},
      {ns(seconds(2)), ns(seconds(2)), false},       // within a coarse file system's tick
      {ns(minutes(5)), ns(milliseconds(1)), false},  // its times were set back just now
      {ns(milliseconds(1)), ns(minutes(5)), false},
      {ns(seconds(-10)), ns(seconds(-10)), false},  // a clock ahead of this one
  };
  for (const auto& c : cases) {
    FileStamp stamp{.modified_ns = c.modified, .changed_ns = c.changed};
    EXPECT_EQ(stamp_settled(stamp, taken), c.settled) << c.modified << " " << c.changed;
  }

  testing::TempDir dir;
  ASSERT_TRUE(replace_file(dir.path() / "new.json", "{}"));
  const auto fresh = file_stamp(dir.path() / "new.json");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(stamp_settled(*fresh, system_clock::now())) << "a file just written";
}

// Only regular files named "agent.json.tmp-" plus exactly six letters or digits are removed; the
// partial JSON they hold stands for an interrupted write.
TEST(StaleCopies, OnlyTheFilesOwnCopiesGo) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "agent.json";
  ASSERT_TRUE(replace_file(file, "{}"));
  for (auto name : {"agent.json.tmp-a1B2c3", "agent.json.tmp-ZZZZZZ", "agent.json.tmp-000000"})
    std::ofstream(dir.path() / name) << "{\"token\": \"to";
  // Not its copies: other lengths and letters, other files' copies, a folder and a link.
  std::vector<std::string> kept = {"agent.json",
                                   "agent.json.tmp-",
                                   "agent.json.tmp-abcde",
                                   "agent.json.tmp-abcdefg",
                                   "agent.json.tmp-ab.def",
                                   "agent.json.bak",
                                   "desktop.json.tmp-a1B2c3",
                                   "xagent.json.tmp-a1B2c3"};
  for (const auto& name : kept) {
    if (name != "agent.json") std::ofstream(dir.path() / name) << "keep";
  }
  fs::create_directories(dir.path() / "agent.json.tmp-dir123");
  fs::create_symlink(dir.path() / "agent.json.bak", dir.path() / "agent.json.tmp-link12");
  kept.insert(kept.end(), {"agent.json.tmp-dir123", "agent.json.tmp-link12"});

  remove_stale_copies(file);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  std::ranges::sort(kept);
  EXPECT_EQ(names, kept);
  EXPECT_EQ(read_all(file), "{}");

  // A path whose folder does not exist must not throw or fail.
  remove_stale_copies(dir.path() / "missing" / "agent.json");  // nothing there, nothing fails
}

}  // namespace
}  // namespace mirl::platform
