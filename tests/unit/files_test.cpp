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

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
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

  const std::string bytes("new\0bytes", 9);
  ASSERT_TRUE(replace_file(file, bytes));
  EXPECT_EQ(read_all(file), bytes);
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
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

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

  remove_stale_copies(dir.path() / "missing" / "agent.json");  // nothing there, nothing fails
}

}  // namespace
}  // namespace mirl::platform
