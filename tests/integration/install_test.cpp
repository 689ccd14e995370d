// What the install rules put outside the program's own folder: the menu entry and the icons
// under the program's identifier, that the desktop's own checker accepts the entry, and that
// the update package, which replaces the program's folder only, holds neither.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "context/app_config.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;

const std::string IDENTIFIER(context::IDENTIFIER);
const std::string PRODUCT_NAME(context::PRODUCT_NAME);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Text in single quotes for the shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Ran {
  int status = -1;
  std::string output;  // standard output and error
};

Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) ran.output.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

Ran install_into(const fs::path& prefix) {
  return run("cmake --install " + quoted(MIRL_BINARY_DIR) + " --prefix " + quoted(prefix.string()));
}

// The keys of the entry's [Desktop Entry] group, as written.
std::map<std::string, std::string> entry_keys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  std::string line;
  bool in_group = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (in_group && equals != std::string::npos) {
      keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return keys;
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  auto at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(i)));
  };
  auto big_endian = [&](std::size_t i) {
    return at(i) << 24 | at(i + 1) << 16 | at(i + 2) << 8 | at(i + 3);
  };
  return {big_endian(16), big_endian(20)};
}

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) names.insert(fs::relative(entry.path(), root).string());
  }
  return names;
}

TEST(Install, PutsTheMenuEntryAndTheIconsUnderTheIdentifierOutsideTheProgramFolder) {
  testing::TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  const auto installed = install_into(prefix);
  ASSERT_EQ(installed.status, 0) << installed.output;

  struct Icon {
    std::string source;
    std::uint32_t size;
  };
  for (const auto& icon :
       {Icon{"32x32.png", 32}, Icon{"128x128.png", 128}, Icon{"128x128@2x.png", 256}}) {
    const auto size = std::to_string(icon.size);
    const fs::path path =
        prefix / "share/icons/hicolor" / (size + "x" + size) / "apps" / (IDENTIFIER + ".png");
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    const auto bytes = read_file(path);
    EXPECT_EQ(bytes, read_file(fs::path(MIRL_SOURCE_DIR) / "icons" / icon.source)) << path;
    EXPECT_EQ(png_size(bytes), std::make_pair(icon.size, icon.size)) << path;
  }

  const fs::path entry = prefix / "share/applications" / (IDENTIFIER + ".desktop");
  ASSERT_TRUE(fs::is_regular_file(entry));
  const auto checked = run("desktop-file-validate " + quoted(entry.string()));
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_EQ(checked.output, "") << "hints or warnings";

  auto keys = entry_keys(read_file(entry));
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], PRODUCT_NAME);
  EXPECT_EQ(keys["Icon"], IDENTIFIER);
  EXPECT_EQ(keys["Terminal"], "false");
  EXPECT_EQ(keys["Categories"], "Network;Chat;InstantMessaging;");
  // The class of the program's windows: Qt names them after the application's name.
  EXPECT_EQ(keys["StartupWMClass"], PRODUCT_NAME);
  // Through the command's link, which an update leaves pointing at the new program.
  EXPECT_EQ(keys["Exec"], (prefix / "bin/mirl_desktop").string());
  EXPECT_TRUE(fs::is_symlink(keys["Exec"]));
  EXPECT_EQ(fs::canonical(keys["Exec"]), fs::canonical(prefix / "lib/mirl-desktop/mirl_desktop"));

  // Nothing of the menu's in the program's folder, the only one an update replaces.
  for (const auto& name : files_under(prefix / "lib/mirl-desktop")) {
    EXPECT_FALSE(name.ends_with(".desktop") || name.ends_with(".png")) << name;
  }
}

// The program's path is written into the entry; a prefix with blanks or characters that the
// entry's rules reserve is quoted and escaped as those rules say, and still checks out.
TEST(Install, APrefixThatMustBeQuotedGivesAValidEntry) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  struct Case {
    std::string folder;
    std::string exec;  // as the entry must hold it
  };
  const Case cases[] = {
      {"my programs", "\"" + root + "/my programs/bin/mirl_desktop\""},
      {"cost$5 \"now\"", "\"" + root + "/cost\\\\$5 \\\\\"now\\\\\"/bin/mirl_desktop\""},
      {"100%", "\"" + root + "/100%%/bin/mirl_desktop\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path prefix = dir.path() / c.folder;
    const auto installed = install_into(prefix);
    ASSERT_EQ(installed.status, 0) << installed.output;
    const fs::path entry = prefix / "share/applications" / (IDENTIFIER + ".desktop");
    const auto checked = run("desktop-file-validate " + quoted(entry.string()));
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(checked.output, "");
    EXPECT_EQ(entry_keys(read_file(entry))["Exec"], c.exec);
    fs::remove_all(prefix);
  }
}

TEST(Install, TheUpdatePackageHoldsTheProgramFolderAndNeitherEntryNorIcons) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "release";
  const auto packed = run("cmake -DBUILD_DIR=" + quoted(MIRL_BINARY_DIR) +
                          " -DOUT_DIR=" + quoted(out.string()) + " -DVERSION=0.0.13 -P " +
                          quoted(std::string(MIRL_SOURCE_DIR) + "/tools/make_package.cmake"));
  ASSERT_EQ(packed.status, 0) << packed.output;
  const auto listed =
      run("tar -tzf " + quoted((out / "mirl-desktop-0.0.13-linux-x86_64.tar.gz").string()));
  ASSERT_EQ(listed.status, 0) << listed.output;
  std::set<std::string> in_package;
  std::istringstream lines(listed.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.ends_with("/")) continue;
    EXPECT_FALSE(line.find("share/") != std::string::npos || line.ends_with(".desktop") ||
                 line.ends_with(".png"))
        << line;
    in_package.insert(line.starts_with("./") ? line.substr(2) : line);
  }

  const fs::path prefix = dir.path() / "prefix";
  const auto installed = install_into(prefix);
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(in_package, files_under(prefix / "lib/mirl-desktop"));
  EXPECT_TRUE(fs::exists(prefix / "share/applications" / (IDENTIFIER + ".desktop")));
}

}  // namespace
}  // namespace mirl
