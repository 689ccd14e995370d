/*
 * Tests FolderWatch, which watches folders through the kernel's inotify queue. add returns a watch
 * id, and drain returns the queued events, each with a kind (entry, ended or overflow), the id and
 * an entry name. The fixture opens one watch and creates a watched folder holding agent.json. Then
 * each test changes the folder and drains the queue to see what was reported.
 */
#include "platform/folder_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace mirl::platform {
namespace {

namespace fs = std::filesystem;
using Kind = FolderEvent::Kind;

void write(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// With the name left empty this also matches events that carry no name, such as an overflow.
bool has(const std::vector<FolderEvent>& events, Kind kind, std::string_view name = {}) {
  return std::ranges::any_of(
      events, [&](const FolderEvent& e) { return e.kind == kind && e.name == name; });
}

// Every drain until the queue is empty: a flood takes several.
std::vector<FolderEvent> drain_all(const FolderWatch& watch) {
  std::vector<FolderEvent> all;
  // At most 1000 drains, so a watch that never empties cannot hang the test. It stops at the first
  // error or empty batch.
  for (int i = 0; i < 1000; ++i) {
    auto events = watch.drain();
    EXPECT_TRUE(events) << events.error();
    if (!events || events->empty()) break;
    all.insert(all.end(), events->begin(), events->end());
  }
  return all;
}

struct FolderWatchTest : ::testing::Test {
  testing::TempDir dir;
  fs::path folder = dir.path() / "watched";
  fs::path file = folder / "agent.json";
  // A member initializer cannot use ASSERT, so a failed open throws to fail the fixture.
  FolderWatch watch = [] {
    auto opened = FolderWatch::open();
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }();

  FolderWatchTest() {
    fs::create_directories(folder);
    write(file, "{\"token\": \"aaaa\"}");
  }
};

TEST_F(FolderWatchTest, EachWayOfChangingTheFileIsReportedByItsName) {
  auto id = watch.add(folder);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(drain_all(watch).size(), 0u) << "nothing happened yet";
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const fs::path beside = folder / "agent.json.tmp-abcdef";
  const Case cases[] = {
      {"rewritten in place, same size",
       [&] {
         // The rewrite keeps the same size and restores the old write time, so the event must come
         // from the change itself, not from a changed size or time.
         const auto written = fs::last_write_time(file);
         write(file, "{\"token\": \"bbbb\"}");
         fs::last_write_time(file, written);
       }},
      {"renamed over",
       [&] {
         write(beside, "{\"token\": \"cccc\"}");
         fs::rename(beside, file);
       }},
      {"deleted", [&] { fs::remove(file); }},
      {"created", [&] { write(file, "{}"); }},
      {"its mode changed", [&] { fs::permissions(file, fs::perms::owner_read); }},
      {"renamed away", [&] { fs::rename(file, folder / "elsewhere.json"); }},
  };
  for (const auto& c : cases) {
    c.change();
    // The kernel queues the event before the call that made it returns.
    const auto events = drain_all(watch);
    EXPECT_TRUE(has(events, Kind::entry, "agent.json")) << c.what;
    // Every event in the batch must carry the id that add returned.
    for (const auto& event : events) EXPECT_EQ(event.watch, *id) << c.what;
  }
}

TEST_F(FolderWatchTest, TheFolderRemovedOrRenamedEndsItsWatch) {
  for (const bool renamed : {false, true}) {
    // The folder is recreated on each pass because the previous pass removed or moved it.
    fs::create_directories(folder);
    auto id = watch.add(folder);
    ASSERT_TRUE(id) << id.error();
    if (renamed) {
      fs::rename(folder, dir.path() / "moved");
    } else {
      fs::remove_all(folder);
    }
    const auto events = drain_all(watch);
    EXPECT_TRUE(std::ranges::any_of(events, [&](const FolderEvent& e) {
      return e.kind == Kind::ended && e.watch == *id;
    })) << (renamed ? "renamed" : "removed");
    // The ended watch is removed and "moved" cleared so the second pass starts from the same
    // state.
    watch.remove(*id);
    fs::remove_all(dir.path() / "moved");
  }
}

TEST_F(FolderWatchTest, AnOverflowIsReportedWhereEventsWereDropped) {
  ASSERT_TRUE(watch.add(folder));
  long limit = 16384;
  // The kernel's queue limit is read when available, otherwise 16384 is kept. The bounds keep the
  // flood finite and meaningful.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  ASSERT_GT(limit, 0);
  ASSERT_LT(limit, 2'000'000) << "too many events to flood in a test";
  // Two files written in turn: the kernel merges only an event equal to the last one queued.
  const int a = ::open((folder / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int b = ::open((folder / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // limit + 1 one-byte writes, alternating between b and a, so no two queued events are equal and
  // none are merged. That overfills the queue.
  for (long i = 0; i <= limit; ++i) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
  ::close(a);
  ::close(b);
  // Past the limit: this change's own event is dropped, only the overflow tells of it.
  write(file, "{\"token\": \"zzzz\"}");
  const auto events = drain_all(watch);
  EXPECT_TRUE(has(events, Kind::overflow));
  EXPECT_FALSE(has(events, Kind::entry, "agent.json"));
}

TEST_F(FolderWatchTest, AFolderThatIsMissingOrALinkIsNotWatched) {
  auto missing = watch.add(dir.path() / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  fs::create_directory_symlink(folder, dir.path() / "link");
  EXPECT_FALSE(watch.add(dir.path() / "link"));
  // A path to a symlinked folder is refused just like a missing path or a regular file.
  EXPECT_FALSE(watch.add(file)) << "a file is no folder";
}

}  // namespace
}  // namespace mirl::platform
