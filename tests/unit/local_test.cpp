/*
 * Checks the local server helpers: key generation, port choice, the child's environment and
 * command, folder copying, finding the bun executable, and deriving PATH and the user name. The
 * pure helpers take injected probes: a bind check, a source for the system port, and an EnvReader
 * built by env_of. That makes each case deterministic, and only RealBindsSeeATakenPort touches
 * real sockets. CopyTest gives each test its own temporary folder with from and to paths and
 * write/read helpers, and the bun-finding test reuses them.
 */
#include "services/local.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "platform/platform.hpp"
#include "services/agent.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;

// Putting 200 keys into a set proves them distinct, since any repeat would leave fewer than 200
// entries. The regex requires exactly 32 characters from 0-9a-f, so upper case or any other length
// fails.
TEST(LocalKey, IsThirtyTwoLowercaseHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string key = new_local_key();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(LocalPort, FirstThatCanBeBound) {
  // One scenario: the saved port if any, the ports the fake bind check refuses, what the system
  // fallback returns, and the port choose_local_port must pick.
  struct Case {
    const char* what;
    std::optional<std::uint16_t> saved;
    std::set<std::uint16_t> busy;
    std::optional<std::uint16_t> system;
    std::uint16_t expected;
  };
  // The range runs from 47310 to 47359 inclusive, which is 50 ports. With a saved port tried first
  // that makes at most 51 probes, the bound checked below.
  std::set<std::uint16_t> whole_range;
  for (int port = 47310; port <= 47359; ++port)
    whole_range.insert(static_cast<std::uint16_t>(port));
  std::set<std::uint16_t> range_and_saved = whole_range;
  range_and_saved.insert(47400);
  // Worked cases. With saved 47312 and busy {47310, 47312}, the probes are 47312, 47310, 47311, so
  // the answer is 47311. With the whole range busy the system's 40000 wins. When even the system
  // gives none, the first range port 47310 is returned untested.
  const std::vector<Case> cases = {
      {"nothing saved, all free", std::nullopt, {}, 40000, 47310},
      {"saved and free", 47312, {}, 40000, 47312},
      {"saved outside the range and free", 50000, {}, 40000, 50000},
      {"saved but taken", 47312, {47312}, 40000, 47310},
      {"saved and first taken", 47312, {47310, 47312}, 40000, 47311},
      {"whole range taken", std::nullopt, whole_range, 40000, 40000},
      {"everything taken, the system gives none", 47400, range_and_saved, std::nullopt, 47310},
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> tried;
    // Every probed port is recorded so the probe order can be checked after the call.
    auto can_bind = [&](std::uint16_t port) {
      tried.push_back(port);
      return !c.busy.contains(port);
    };
    EXPECT_EQ(choose_local_port(c.saved, can_bind, [&] { return c.system; }), c.expected) << c.what;
    // The saved port first, then the range in rising order.
    std::size_t from = c.saved ? 1 : 0;
    if (c.saved) {
      EXPECT_EQ(tried.front(), *c.saved) << c.what;
    }
    // Each later probe must be the range start plus its offset, so the range is walked upward
    // without gaps and stops at the first port that binds.
    for (std::size_t i = from; i < tried.size(); ++i) EXPECT_EQ(tried[i], 47310 + (i - from));
    EXPECT_LE(tried.size(), 51u) << c.what;
  }
}

// Uses real sockets. The system-chosen port must bind while free, fail while a listening loopback
// socket holds it, and bind again once that socket is closed.
TEST(LocalPort, RealBindsSeeATakenPort) {
  auto port = system_loopback_port();
  ASSERT_TRUE(port);
  EXPECT_TRUE(can_bind_loopback(*port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_FALSE(can_bind_loopback(*port));
  ::close(fd);
  EXPECT_TRUE(can_bind_loopback(*port));
}

TEST(LocalServer, CommandCarriesTheEightVariables) {
  EnvPairs env = server_env("/data/this-computer", "0123456789abcdef0123456789abcdef", 47312, "ada",
                            "/home/ada/.bun/bin:/usr/bin");
  const EnvPairs expected = {
      {"MIRL_LOCAL_DB", "/data/this-computer/database"},
      {"MIRL_DATA_DIR", "/data/this-computer/files"},
      {"MIRL_LOCAL_KEY", "0123456789abcdef0123456789abcdef"},
      {"MIRL_LOCAL_NAME", "ada"},
      {"MIRL_URL", "http://127.0.0.1:47312"},
      {"HOST", "127.0.0.1"},
      {"PORT", "47312"},
      {"PATH", "/home/ada/.bun/bin:/usr/bin"},
  };
  EXPECT_EQ(env, expected);
  // The command runs bun with the entry script as its only argument, from the server folder, with
  // exactly the environment built above. Standard output is discarded and standard error is piped.
  auto command = server_command("/opt/bun", "/srv/apps/server", env, "src/index.ts");
  EXPECT_EQ(command.program, "/opt/bun");
  EXPECT_EQ(command.args, std::vector<std::string>{"src/index.ts"});
  EXPECT_EQ(command.working_dir, "/srv/apps/server");
  EXPECT_EQ(command.env, expected);
  EXPECT_EQ(command.out, platform::ChildOutput::null);
  EXPECT_EQ(command.err, platform::ChildOutput::pipe);
}

struct CopyTest : ::testing::Test {
  testing::TempDir dir;
  fs::path from = dir.path() / "from";
  fs::path to = dir.path() / "to";
  // Parent folders are created first, so nested paths such as apps/server/src/index.ts can be
  // written in one call.
  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// copy_dir_all overwrites an existing longer file completely, recreates empty folders, and leaves
// alone files that exist only in the destination.
TEST_F(CopyTest, CopiesFoldersAndFilesOverwriting) {
  write(from / "package.json", "{}");
  write(from / "apps/server/src/index.ts", "serve()");
  fs::create_directories(from / "empty");
  write(to / "package.json", "old and longer");
  write(to / "stale.txt", "kept: the caller clears the folder first");
  ASSERT_TRUE(copy_dir_all(from, to));
  EXPECT_EQ(read(to / "package.json"), "{}");
  EXPECT_EQ(read(to / "apps/server/src/index.ts"), "serve()");
  EXPECT_TRUE(fs::is_directory(to / "empty"));
  EXPECT_TRUE(fs::exists(to / "stale.txt"));
}

// A relative link to a file inside the source becomes a plain file holding the target's bytes. A
// link to a file outside, a folder link pointing upward, and a FIFO each make the copy fail, and
// the error names the entry or its kind.
TEST_F(CopyTest, FollowsOnlyLinksToFilesInsideTheSource) {
  write(from / "real.ts", "inside");
  fs::create_symlink("real.ts", from / "alias.ts");
  ASSERT_TRUE(copy_dir_all(from, to));
  EXPECT_EQ(read(to / "alias.ts"), "inside");
  EXPECT_FALSE(fs::is_symlink(to / "alias.ts"));

  write(dir.path() / "secret.txt", "outside");
  fs::create_symlink(dir.path() / "secret.txt", from / "leak.txt");
  auto copied = copy_dir_all(from, dir.path() / "to2");
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().find("leak.txt"), std::string::npos) << copied.error();
  EXPECT_FALSE(fs::exists(dir.path() / "to2/leak.txt"));
  // Each bad entry is removed before the next check, so every later copy fails for one cause only.
  fs::remove(from / "leak.txt");

  fs::create_directory_symlink(dir.path(), from / "up");
  EXPECT_FALSE(copy_dir_all(from, dir.path() / "to3"));
  fs::remove(from / "up");

  ASSERT_EQ(::mkfifo((from / "pipe").c_str(), 0600), 0);
  auto fifo = copy_dir_all(from, dir.path() / "to4");
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("isn't a file or a folder"), std::string::npos) << fifo.error();
}

TEST_F(CopyTest, MissingSourceIsAnError) {
  auto copied = copy_dir_all(dir.path() / "none", to);
  ASSERT_FALSE(copied);
  EXPECT_FALSE(copied.error().empty());
}

// Wraps a map as an EnvReader. An absent name yields nullopt, which the tests keep distinct from a
// variable that is set but empty.
platform::EnvReader env_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// The order shown is: BUN_PATH when it names a file, then the resource folder's bun/bun, then
// home/.bun/bin/bun, then each PATH entry. BUN_PATH naming a folder is skipped, PATH entries that
// don't exist such as /nowhere are passed over, and with no candidate the result is nullopt.
TEST_F(CopyTest, FindBunTakesTheFirstExistingFile) {
  const auto& facts = platform::LINUX;
  fs::path named = dir.path() / "named-bun";
  fs::path resource = dir.path() / "resource";
  fs::path home = dir.path() / "home";
  fs::path on_path = dir.path() / "path-bin";
  write(resource / "bun/bun", "");
  write(home / ".bun/bin/bun", "");
  write(on_path / "bun", "");
  fs::create_directories(named);  // a folder is no Bun

  auto env = env_of({{"BUN_PATH", named.string()}, {"PATH", "/nowhere:" + on_path.string()}});
  EXPECT_EQ(find_bun_for(facts, env, resource, home), resource / "bun/bun");
  EXPECT_EQ(find_bun_for(facts, env, std::nullopt, home), home / ".bun/bin/bun");
  EXPECT_EQ(find_bun_for(facts, env, std::nullopt, dir.path() / "none"), on_path / "bun");
  write(dir.path() / "file-bun", "");
  auto named_file = env_of({{"BUN_PATH", (dir.path() / "file-bun").string()}});
  EXPECT_EQ(find_bun_for(facts, named_file, resource, home), dir.path() / "file-bun");
  EXPECT_EQ(find_bun_for(facts, env_of({}), std::nullopt, dir.path() / "none"), std::nullopt);
}

TEST(BunEnvironment, ChildPathPutsTheUserBunFolderFirst) {
  const auto& facts = platform::LINUX;
  // The user's bun folder under home is put before the inherited PATH. With PATH unset, a fixed
  // default list follows it instead.
  EXPECT_EQ(child_path_env_for(facts, env_of({{"PATH", "/usr/bin:/bin"}}), "/home/a"),
            "/home/a/.bun/bin:/usr/bin:/bin");
  EXPECT_EQ(child_path_env_for(facts, env_of({}), "/home/a"),
            "/home/a/.bun/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  // A folder that can't be written in a search path leaves the program's own PATH.
  EXPECT_EQ(child_path_env_for(facts, env_of({{"PATH", "/usr/bin"}}), "/home/a:b"), "/usr/bin");
}

// USER wins over USERNAME. A USER that is set but empty is returned as is rather than falling
// back. The "\xff" USER value is passed over for USERNAME, and with neither variable the result is
// "You".
TEST(BunEnvironment, UserNameFallsBackToYou) {
  EXPECT_EQ(user_name_for(env_of({{"USER", "ada"}, {"USERNAME", "grace"}})), "ada");
  EXPECT_EQ(user_name_for(env_of({{"USERNAME", "grace"}})), "grace");
  EXPECT_EQ(user_name_for(env_of({{"USER", ""}})), "");
  EXPECT_EQ(user_name_for(env_of({{"USER", "\xff"}, {"USERNAME", "grace"}})), "grace");
  EXPECT_EQ(user_name_for(env_of({})), "You");
}

}  // namespace
}  // namespace mirl
