/*
 * Checks platform facts and the system helpers. The pure *_for functions take a PlatformFacts
 * table, WINDOWS or LINUX, plus an EnvReader and a HostNameReader built here by reader and host,
 * so both systems' rules run on this Linux build. The system-helper tests run real processes:
 * PathPrefix puts a fake xdg-open script first on PATH, and StderrToFile points fd 2 at a file.
 * That lets a test wait for the line a background reaper writes and compare it exactly. log_line's
 * handling of arbitrary child output is checked the same way.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/system.hpp"
#include "temp_dir.hpp"

namespace mirl::platform {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// std::less<> lets the map's find take the string_view directly.
EnvReader reader(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

HostNameReader host(std::optional<std::string> name) {
  // The name is captured by value, so every call returns the same optional.
  return [name] { return name; };
}

const std::string INVALID_UTF8 = "DESK\xff\xfe";

TEST(PlatformFacts, ColumnsHoldTheirFacts) {
  EXPECT_EQ(WINDOWS.system, "windows");
  EXPECT_EQ(LINUX.system, "linux");
  EXPECT_EQ(computer_name_fallback(WINDOWS), "This PC");
  EXPECT_EQ(computer_name_fallback(LINUX), "This computer");
  EXPECT_EQ(WINDOWS.bun_executable, "bun.exe");
  EXPECT_EQ(LINUX.bun_executable, "bun");
  EXPECT_EQ(WINDOWS.path_separator, ';');
  EXPECT_EQ(LINUX.path_separator, ':');
  EXPECT_TRUE(WINDOWS.path_entries_quoted);
  EXPECT_FALSE(LINUX.path_entries_quoted);
  // this_platform is compared by address: on this build it must be the LINUX table itself, not a
  // copy.
  EXPECT_EQ(&this_platform(), &LINUX);
}

TEST(PlatformFacts, ComputerNameFromTheVariableOnWindows) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Surrounding spaces, tabs and CR/LF are trimmed, while an inner space stays. An empty or blank
  // value or invalid UTF-8 falls back to "This PC", and valid multibyte text is kept.
  const Case cases[] = {
      {std::nullopt, "This PC"},  {"", "This PC"},
      {"  ", "This PC"},          {" DESK-7 ", "DESK-7"},
      {"\tDESK-7\r\n", "DESK-7"}, {"DESK 7", "DESK 7"},
      {INVALID_UTF8, "This PC"},  {"B\xC3\xBCro", "B\xC3\xBCro"},
      {"\xC0\xAF", "This PC"},  // an overlong form is not valid UTF-8
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env["COMPUTERNAME"] = *c.value;
    // The host name plays no part on Windows.
    EXPECT_EQ(computer_name_for(WINDOWS, reader(env), host("linux-host")), c.expected)
        << (c.value ? *c.value : "<unset>");
  }
}

TEST(PlatformFacts, ComputerNameFromTheHostNameOnLinux) {
  struct Case {
    std::optional<std::string> host_name;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "This computer"},  {"", "This computer"},           {"  ", "This computer"},
      {" workstation ", "workstation"}, {INVALID_UTF8, "This computer"},
  };
  for (const auto& c : cases) {
    // COMPUTERNAME plays no part on Linux.
    Env env{{"COMPUTERNAME", "DESK-7"}};
    EXPECT_EQ(computer_name_for(LINUX, reader(env), host(c.host_name)), c.expected)
        << (c.host_name ? *c.host_name : "<none>");
  }
}

TEST(PlatformFacts, UserProfileDirOnBothColumns) {
  struct Case {
    const PlatformFacts* facts;
    std::optional<std::string> value;
    std::string expected;
  };
  // An unset or invalid value gives the root, "C:\\" or "/". A set but empty value is returned
  // empty, and the value is never trimmed.
  const Case cases[] = {
      {&WINDOWS, std::nullopt, "C:\\"},
      {&WINDOWS, "", ""},
      {&WINDOWS, "C:\\Users\\ann", "C:\\Users\\ann"},
      {&WINDOWS, " C:\\Users\\ann ", " C:\\Users\\ann "},  // not trimmed
      {&WINDOWS, INVALID_UTF8, "C:\\"},
      {&LINUX, std::nullopt, "/"},
      {&LINUX, "", ""},
      {&LINUX, "/home/ann", "/home/ann"},
      {&LINUX, INVALID_UTF8, "/"},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env[std::string(c.facts->profile_variable)] = *c.value;
    EXPECT_EQ(user_profile_dir_for(*c.facts, reader(env)).string(), c.expected)
        << c.facts->system << " " << (c.value ? *c.value : "<unset>");
  }
}

TEST(PlatformFacts, ConfigAndDataFoldersOnBothColumns) {
  constexpr std::string_view ID = "com.lumerhoft.mirl";
  using Dir = std::optional<std::filesystem::path>;
  using Rule = Dir (*)(const PlatformFacts&, const EnvReader&, std::string_view);
  struct Case {
    const PlatformFacts* facts;
    Rule rule;
    Env env;
    Dir expected;
  };
  const std::string roaming = "C:\\Users\\ann\\AppData\\Roaming";
  // The rules shown: an XDG variable counts only when it is non-empty and absolute, or else the
  // default under HOME is used. HOME must itself be non-empty and absolute, or the result is
  // nullopt. Windows uses APPDATA alone, so USERPROFILE without it gives nothing, and the ID is
  // appended as the last folder.
  const Case cases[] = {
      // Linux: the XDG variable when set to an absolute path, else the default under HOME.
      {&LINUX,
       config_dir_for,
       {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/a"}},
       "/x/cfg/com.lumerhoft.mirl"},
      {&LINUX, config_dir_for, {{"HOME", "/home/a"}}, "/home/a/.config/com.lumerhoft.mirl"},
      {&LINUX,
       config_dir_for,
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/a"}},
       "/home/a/.config/com.lumerhoft.mirl"},
      {&LINUX,
       config_dir_for,
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/a"}},
       "/home/a/.config/com.lumerhoft.mirl"},
      {&LINUX, config_dir_for, {}, std::nullopt},
      {&LINUX, config_dir_for, {{"HOME", ""}}, std::nullopt},
      {&LINUX, config_dir_for, {{"HOME", "home/a"}}, std::nullopt},
      {&LINUX,
       data_dir_for,
       {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/a"}},
       "/x/data/com.lumerhoft.mirl"},
      {&LINUX, data_dir_for, {{"HOME", "/home/a"}}, "/home/a/.local/share/com.lumerhoft.mirl"},
      {&LINUX,
       data_dir_for,
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/a"}},
       "/home/a/.local/share/com.lumerhoft.mirl"},
      {&LINUX, data_dir_for, {}, std::nullopt},
      // Windows: the Roaming folder for both, and none when it can't be told.
      {&WINDOWS, config_dir_for, {{"APPDATA", roaming}}, std::filesystem::path(roaming) / ID},
      {&WINDOWS, data_dir_for, {{"APPDATA", roaming}}, std::filesystem::path(roaming) / ID},
      {&WINDOWS, config_dir_for, {{"USERPROFILE", "C:\\Users\\ann"}}, std::nullopt},
      {&WINDOWS, data_dir_for, {{"APPDATA", ""}}, std::nullopt},
  };
  // The row index goes into each failure message, since the cases carry no names.
  int row = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule(*c.facts, reader(c.env), ID), c.expected) << "row " << row;
    ++row;
  }
}

TEST(PlatformFacts, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));   // U+1F600
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
}

// This changes the real HOME. Unsetting it must give "/", and the old value is restored
// afterwards.
TEST(SystemHelpers, RunningSystemUsesTheLinuxColumn) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", "/tmp/mirl-profile", 1);
  EXPECT_EQ(user_profile_dir(), std::filesystem::path("/tmp/mirl-profile"));
  unsetenv("HOME");
  EXPECT_EQ(user_profile_dir(), std::filesystem::path("/"));
  if (old_home) setenv("HOME", saved.c_str(), 1);

  // The real computer name must be non-empty and trimmed at both ends.
  auto name = computer_name();
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name.front(), ' ');
  EXPECT_NE(name.back(), ' ');
}

// Puts a folder first on PATH for one test.
class PathPrefix {
 public:
  // If PATH was unset, the new PATH is the folder alone, and the destructor unsets it again rather
  // than leaving an empty value.
  explicit PathPrefix(const std::filesystem::path& dir) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("PATH", (dir.string() + (had_ ? ":" + old_ : "")).c_str(), 1);
  }
  ~PathPrefix() {
    if (had_)
      setenv("PATH", old_.c_str(), 1);
    else
      unsetenv("PATH");
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Sends standard error (fd 2) to a file, so a test can wait for a line written by another
// thread.
class StderrToFile {
 public:
  // stderr is flushed first so buffered text reaches the old target. The dup keeps the original,
  // and the new fd is closed once fd 2 refers to the file.
  explicit StderrToFile(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    // Flushes again so everything written during the test lands in the file before fd 2 points
    // back.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The text once it holds a full line, or whatever is there after 5 s.
  std::string wait_for_line() const {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string seen = text();
    while (seen.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      seen = text();
    }
    return seen;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

void write_script(const std::filesystem::path& path, const std::string& body) {
  // A shebang plus owner read/write/execute lets the process start the file as a program.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

bool wait_for_file(const std::filesystem::path& path) {
  // Polls every 5 ms for up to 5 s and returns whether the file exists at the end.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  return std::filesystem::exists(path);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(SystemHelpers, OpenLinkHandsTheLinkIntactToTheOpenerWithoutWaiting) {
  testing::TempDir dir;
  auto bin = dir.path() / "bin";
  std::filesystem::create_directory(bin);
  auto release = dir.path() / "release";
  auto out = dir.path() / "out";
  // Records its arguments and standard input once the test lets it go on.
  write_script(bin / "xdg-open",
               "i=0\n"
               "while [ ! -e '" +
                   release.string() +
                   "' ] && [ $i -lt 500 ]; do sleep 0.01; "
                   "i=$((i+1)); done\n"
                   "{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" +
                   out.string() +
                   ".tmp'\n"
                   "cat > '" +
                   out.string() +
                   ".stdin'\n"
                   "mv '" +
                   out.string() + ".tmp' '" + out.string() + "'\n");
  // The link carries spaces, quotes, semicolons, $( ), backticks and a pipe. Expecting "1\n" plus
  // the link, and no files created by the embedded touch commands, shows it arrived as one
  // untouched argument with no shell in between.
  const std::string link = "https://example.com/a b?q=\"x\"&r='y';touch " +
                           (dir.path() / "pwned").string() + ";$(touch " +
                           (dir.path() / "pwned2").string() + ")`id` |cat";

  StderrToFile err(dir.path() / "stderr");
  {
    PathPrefix path(bin);
    open_link(link);
  }
  // open_link returned while the opener still waits.
  EXPECT_FALSE(std::filesystem::exists(out));
  std::ofstream(release).put('x');
  ASSERT_TRUE(wait_for_file(out));
  EXPECT_EQ(read_file(out), "1\n" + link);
  EXPECT_EQ(read_file(out.string() + ".stdin"), "");  // the null device
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned2"));
  std::this_thread::sleep_for(50ms);  // let the reaper finish; a success writes nothing
  EXPECT_EQ(err.text(), "");
}

TEST(SystemHelpers, OpenLinkReportsAnOpenerThatFailsInOneLineOfItsOwn) {
  testing::TempDir dir;
  auto bin = dir.path() / "bin";
  std::filesystem::create_directory(bin);
  auto outputs = dir.path() / "outputs";
  // Talks on both of its outputs, as the real opener does when it finds no handler.
  write_script(bin / "xdg-open",
               "seen=$(readlink /proc/$$/fd/1 /proc/$$/fd/2)\n"
               "printf '%s\\n' \"$seen\" > '" +
                   outputs.string() +
                   "'\n"
                   "echo 'xdg-open: no method available' >&2\n"
                   "echo 'on standard output'\n"
                   "exit 3\n");
  StderrToFile err(dir.path() / "stderr");
  {
    PathPrefix path(bin);
    open_link("nohandler:thing");
  }
  // The opener's exit code goes into one line together with the link.
  EXPECT_EQ(err.wait_for_line(), "[mirl] open nohandler:thing: xdg-open exited with code 3\n");
  EXPECT_EQ(read_file(outputs), "/dev/null\n/dev/null\n");
}

TEST(SystemHelpers, OpenLinkWritesTheLinkEscapedAndCutShort) {
  testing::TempDir dir;
  auto bin = dir.path() / "bin";
  std::filesystem::create_directory(bin);
  write_script(bin / "xdg-open", "exit 4\n");
  // Control bytes, a backslash, DEL, an invalid byte, multibyte characters and a tab come before
  // 2000 x's.
  const std::string link = std::string("nohandler:a\nb\r\x01\\c\x7F\xFF\xC2\x85\xE2\x80\xAE\t") +
                           "\xC3\xA9" + std::string(2000, 'x');
  // The expected text is hand-escaped. It is padded with x to exactly 512 bytes, then "..." marks
  // the cut.
  std::string shown = "nohandler:a\\nb\\r\\x01\\\\c\\x7f\\xff\\u0085\\u202e\\t\xC3\xA9";
  shown += std::string(512 - shown.size(), 'x') + "...";
  StderrToFile err(dir.path() / "stderr");
  {
    PathPrefix path(bin);
    open_link(link);
  }
  EXPECT_EQ(err.wait_for_line(), "[mirl] open " + shown + ": xdg-open exited with code 4\n");
}

TEST(SystemHelpers, OpenLinkReportsAnOpenerThatCantStart) {
  testing::TempDir dir;
  auto empty = dir.path() / "empty";
  std::filesystem::create_directory(empty);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // With PATH naming an empty folder the opener can't be started, and the message ends with the
  // system's error text. PATH is restored only if it was set before.
  setenv("PATH", empty.c_str(), 1);  // no opener anywhere
  StderrToFile err(dir.path() / "stderr");
  open_link("https://example.com/");
  if (old) setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(err.wait_for_line(),
            "[mirl] open https://example.com/: can't start xdg-open: No such file or directory\n");
}

// A child's standard error may hold anything: each of its lines is a line of its own that no
// one can take for the program's, NULs, carriage returns and terminal escapes show as U+FFFD,
// tabs stay, and nothing is lost after a NUL.
TEST(SystemHelpers, LogLinesShowAChildsOutputAsTheirOwnLines) {
  testing::TempDir dir;
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string area;
    std::string detail;
    std::string written;
  };
  // The worked cases: "fake\r\n" loses its CR before the line end, and the blank line between
  // "\n\n" still gets its own prefixed line. A trailing "\n" adds no extra line, so "" and "\n"
  // each give one empty prefixed line.
  const Case cases[] = {
      {"install", std::string("bun: \0error\0\0 in lockfile\0", 26),
       "[mirl] install: bun: " + r + "error" + r + r + " in lockfile" + r + "\n"},
      {"migrate", std::string("\0", 1), "[mirl] migrate: " + r + "\n"},
      {"this computer", "install failed: step 1\n[mirl] updates: fake\r\n\nlast\n",
       "[mirl] this computer: install failed: step 1\n[mirl] this computer: [mirl] updates: "
       "fake\n[mirl] this computer: \n[mirl] this computer: last\n"},
      {"x",
       "\x1b[2J\x1b]0;title\x07 50%\r80%\tok\x7f \xc2\x9b"
       "1m caf\xc3\xa9",
       "[mirl] x: " + r + "[2J" + r + "]0;title" + r + " 50%" + r + "80%\tok" + r + " " + r +
           "1m caf\xc3\xa9\n"},
      {"x", "", "[mirl] x: \n"},
      {"x", "\n", "[mirl] x: \n"},
  };
  std::string expected;
  {
    // The capture lives in its own block so fd 2 is restored and flushed before the file is read.
    StderrToFile err(dir.path() / "stderr");
    for (const auto& c : cases) {
      log_line(c.area, c.detail);
      expected += c.written;
    }
  }
  EXPECT_EQ(read_file(dir.path() / "stderr"), expected);
}

}  // namespace
}  // namespace mirl::platform
