// The watched read of agent.json against real files and the kernel's real notifications:
// what it keeps, when a change shows, and how it falls back to looking at the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/runtime.hpp"
#include "scoped_env.hpp"
#include "services/agent_file.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using Token = std::optional<std::string>;

struct AgentFileWatchTest : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv env{"HOME", home.path().string()};
  std::mutex mutex;
  std::optional<Token> noticed;    // what the read that the last notice started found
  runtime::Runtime runtime{1, 1};  // goes first: the notices write `noticed`

  fs::path folder() const { return home.path() / ".mirl"; }
  fs::path file() const { return folder() / "agent.json"; }

  // As another program writes it: in place, the watch's notice is the only news of it.
  void write(std::string_view token) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << R"({"token": ")" << token << "\"}";
  }
  // Same size, and the modification time put back: the file's stamp tells nearly nothing.
  void rewrite(std::string_view token) {
    const auto written = fs::last_write_time(file());
    write(token);
    fs::last_write_time(file(), written);
  }

  // Started as the setup step starts it, with the tray's refresh replaced by a read.
  void start() {
    runtime.spawn(watch_agent_file(runtime.exit_token(), [this] {
      Token token = watched_agent_file()->token;
      std::lock_guard lock(mutex);
      noticed = std::move(token);
    }));
  }
  std::optional<Token> last_noticed() {
    std::lock_guard lock(mutex);
    return noticed;
  }
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // A read that finds the folder unwatched tries to watch it.
  static bool watched_soon() {
    return eventually([] {
      (void)watched_agent_file();
      return agent_file_watched();
    });
  }
  bool noticed_soon(const Token& token) {
    return eventually([&] { return last_noticed() == std::optional<Token>(token); });
  }

  // Holds the run time's only worker, so nothing drains the watch until release().
  // Owned with the posted handler, which may still be leaving its wait when the test lets go;
  // let go unreleased (a failed assertion), it releases the worker.
  struct Latches {
    std::latch holding{1};
    std::latch released{1};
  };
  struct Held {
    std::shared_ptr<Latches> latches = std::make_shared<Latches>();
    bool released = false;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }
    void release() {
      if (!std::exchange(released, true)) latches->released.count_down();
    }
  };
  std::unique_ptr<Held> hold_drains() {
    auto held = std::make_unique<Held>();
    boost::asio::post(runtime.io(), [latches = held->latches] {
      latches->holding.count_down();
      latches->released.wait();
    });
    held->latches->holding.wait();
    return held;
  }
};

TEST_F(AgentFileWatchTest, WithNothingChangedTheRecordIsKeptAndASaveShowsAtOnce) {
  write("aaaa");
  start();
  ASSERT_TRUE(watched_soon());
  const auto first = watched_agent_file();
  EXPECT_EQ(first->token, "aaaa");
  EXPECT_EQ(watched_agent_file().get(), first.get()) << "the file was read again";
  // A save of this program: the read right after it sees it, with the watch's notices of it
  // still queued.
  auto held = hold_drains();
  for (int i = 0; i < 20; ++i) {
    const std::string token = "save-" + std::to_string(i);
    ASSERT_TRUE(save_agent_file({.token = token}));
    ASSERT_EQ(watched_agent_file()->token, token);
  }
  held->release();
  EXPECT_TRUE(agent_file_watched());
}

TEST_F(AgentFileWatchTest, AnOutsideChangeShowsInTheReadItsNoticeStartsAndEveryLaterRead) {
  write("aaaa");
  start();
  ASSERT_TRUE(watched_soon());
  ASSERT_EQ(watched_agent_file()->token, "aaaa");
  struct Case {
    const char* what;
    std::function<void()> change;
    Token expected;
  };
  const Case cases[] = {
      {"rewritten, same size and time", [&] { rewrite("bbbb"); }, "bbbb"},
      {"again within the same tick", [&] { rewrite("cccc"); }, "cccc"},
      {"renamed over",
       [&] {
         std::ofstream(folder() / "next", std::ios::binary) << R"({"token": "dddd"})";
         fs::rename(folder() / "next", file());
       },
       "dddd"},
      {"deleted", [&] { fs::remove(file()); }, std::nullopt},
      {"created again", [&] { write("eeee"); }, "eeee"},
  };
  for (const auto& c : cases) {
    // Every notice of the change drained at once: the read that the drain starts sees it.
    auto held = hold_drains();
    c.change();
    held->release();
    ASSERT_TRUE(noticed_soon(c.expected)) << c.what;
    EXPECT_EQ(watched_agent_file()->token, c.expected) << c.what;
  }
  EXPECT_TRUE(agent_file_watched());
}

TEST_F(AgentFileWatchTest, UntilItsNoticeIsDrainedAChangeMayGoUnseenAndAnOverflowIsOne) {
  write("aaaa");
  start();
  ASSERT_TRUE(watched_soon());
  ASSERT_EQ(watched_agent_file()->token, "aaaa");
  auto held = hold_drains();

  long limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  ASSERT_LT(limit, 2'000'000) << "too many events to flood in a test";
  const int a = ::open((folder() / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int b = ::open((folder() / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (long i = 0; i <= limit; ++i) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
  ::close(a);
  ::close(b);
  // The queue is full: the kernel drops this change's own notice.
  rewrite("zzzz");
  EXPECT_EQ(watched_agent_file()->token, "aaaa") << "read before the drain";

  held->release();
  ASSERT_TRUE(noticed_soon("zzzz"));
  EXPECT_EQ(watched_agent_file()->token, "zzzz");
}

TEST_F(AgentFileWatchTest, AFolderMissingAtTheStartIsWatchedOnceTheFileIsThere) {
  start();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(*watched_agent_file(), AgentFile{});
    EXPECT_FALSE(agent_file_watched());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  write("aaaa");
  // Unwatched, a read looks at the file: the change shows at once.
  EXPECT_EQ(watched_agent_file()->token, "aaaa");
  ASSERT_TRUE(watched_soon());
  rewrite("bbbb");
  ASSERT_TRUE(noticed_soon("bbbb"));
  EXPECT_EQ(watched_agent_file()->token, "bbbb");
}

TEST_F(AgentFileWatchTest, WhenTheWatchEndsReadsLookAtTheFileUntilItIsWatchedAgain) {
  write("aaaa");
  start();
  ASSERT_TRUE(watched_soon());
  ASSERT_EQ(watched_agent_file()->token, "aaaa");

  fs::remove_all(folder());
  ASSERT_TRUE(eventually([] { return !agent_file_watched(); }));
  EXPECT_EQ(*watched_agent_file(), AgentFile{});
  write("bbbb");
  EXPECT_EQ(watched_agent_file()->token, "bbbb");
  ASSERT_TRUE(watched_soon());

  // Renamed, the folder would take its watch along.
  fs::rename(folder(), home.path() / "moved");
  ASSERT_TRUE(eventually([] { return !agent_file_watched(); }));
  EXPECT_EQ(*watched_agent_file(), AgentFile{});
  write("cccc");
  EXPECT_EQ(watched_agent_file()->token, "cccc");
  ASSERT_TRUE(watched_soon());
  rewrite("dddd");
  ASSERT_TRUE(noticed_soon("dddd"));
  EXPECT_EQ(watched_agent_file()->token, "dddd");

  // The run time's end stops the watch.
  runtime.shutdown();
  EXPECT_FALSE(agent_file_watched());
  write("eeee");
  EXPECT_EQ(watched_agent_file()->token, "eeee");
}

TEST_F(AgentFileWatchTest, AnotherProfileFolderIsWatchedInstead) {
  write("aaaa");
  start();
  ASSERT_TRUE(watched_soon());
  testing::TempDir other;
  fs::create_directories(other.path() / ".mirl");
  std::ofstream(other.path() / ".mirl" / "agent.json") << R"({"token": "other"})";
  testing::ScopedEnv moved{"HOME", other.path().string()};
  EXPECT_EQ(watched_agent_file()->token, "other");
  ASSERT_TRUE(watched_soon());
  const auto written = fs::last_write_time(other.path() / ".mirl" / "agent.json");
  std::ofstream(other.path() / ".mirl" / "agent.json", std::ios::trunc) << R"({"token": "OTHER"})";
  fs::last_write_time(other.path() / ".mirl" / "agent.json", written);
  ASSERT_TRUE(noticed_soon("OTHER"));
  EXPECT_EQ(watched_agent_file()->token, "OTHER");
}

TEST_F(AgentFileWatchTest, AFileThatIsALinkIsReadEveryTime) {
  // Its target changes where the folder's watch sees nothing.
  testing::TempDir elsewhere;
  const fs::path target = elsewhere.path() / "agent.json";
  std::ofstream(target) << R"({"token": "aaaa"})";
  fs::create_directories(folder());
  fs::create_symlink(target, file());
  start();
  ASSERT_TRUE(watched_soon());
  EXPECT_EQ(watched_agent_file()->token, "aaaa");
  std::ofstream(target, std::ios::trunc) << R"({"token": "bbbb"})";
  EXPECT_EQ(watched_agent_file()->token, "bbbb");
}

}  // namespace
}  // namespace mirl
