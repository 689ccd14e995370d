// Installing an update package into a prefix that `cmake --install` made: the swap, and the
// packages that must install nothing.

#include "desktop/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "temp_dir.hpp"
#include "update_fixture.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Every path under root with its kind, mode and contents (or link target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto status = entry.symlink_status();
    std::string value = std::to_string(static_cast<int>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      value += "link " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      const std::string bytes = read_file(entry.path());
      std::array<unsigned char, crypto_generichash_BYTES> digest{};
      crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         nullptr, 0);
      value += "file " + std::to_string(bytes.size());
      for (unsigned char byte : digest) value += std::to_string(byte) + ".";
    } else {
      value += "folder";
    }
    tree[fs::relative(entry.path(), root).string()] = std::move(value);
  }
  return tree;
}

// Signs the archive with the test key; the result is what an update would install.
VerifiedPackage signed_package(const fs::path& archive) {
  const std::string key = std::string(MIRL_SOURCE_DIR) + "/tests/fixtures/update-key/test.key";
  EXPECT_EQ(run("minisign -S -s " + key + " -m " + archive.string() + " </dev/null"), 0);
  auto parsed = parse_public_key(testing::test_update_key());
  EXPECT_TRUE(parsed);
  const std::string bytes = read_file(archive);
  auto verified = verify_package({bytes.begin(), bytes.end()},
                                 read_file(archive.string() + ".minisig"), *parsed);
  EXPECT_TRUE(verified) << verified.error();
  return std::move(*verified);
}

struct Entry {
  std::string path;
  std::string contents;
  enum Kind { file, folder, symlink, hardlink } kind = file;
  std::string link;
  int mode = 0;  // 0: 0755 for folders and bin/, 0644 otherwise
};

// A gzip tar archive written entry by entry, so it can hold what tar itself won't write.
fs::path make_archive(const fs::path& at, const std::vector<Entry>& entries, bool zstd = false) {
  archive* out = archive_write_new();
  if (zstd) {
    EXPECT_EQ(archive_write_add_filter_zstd(out), ARCHIVE_OK);
  } else {
    archive_write_add_filter_gzip(out);
  }
  archive_write_set_format_pax_restricted(out);
  EXPECT_EQ(archive_write_open_filename(out, at.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    const bool runnable = e.kind == Entry::folder || e.path.starts_with("bin/");
    archive_entry_set_perm(entry, e.mode ? e.mode : runnable ? 0755 : 0644);
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
        break;
      case Entry::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case Entry::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    archive_write_header(out, entry);
    if (e.kind == Entry::file) archive_write_data(out, e.contents.data(), e.contents.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
  return at;
}

struct UpdateInstallTest : ::testing::Test {
  testing::TempDir dir;
  fs::path prefix = dir.path() / "mirl";
  InstallTarget target;

  void SetUp() override {
    // The real install rules, as a user's install would have them.
    ASSERT_EQ(run("cmake --install " + std::string(MIRL_BINARY_DIR) + " --prefix " +
                  prefix.string() + " --strip"),
              0);
    ASSERT_TRUE(fs::is_regular_file(prefix / "bin/mirl_desktop"));
    auto found = install_target(prefix / "bin/mirl_desktop");
    ASSERT_TRUE(found) << found.error();
    target = *found;
  }

  // The folders beside the prefix: only the prefix itself once an install is over.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(UpdateInstallTest, TheInstallFolderIsFoundOnlyWhereTheInstallRulesPutTheProgram) {
  EXPECT_EQ(target.folder, prefix);
  EXPECT_EQ(target.executable, fs::path("bin/mirl_desktop"));
  auto build_tree = install_target(fs::path(MIRL_BINARY_DIR) / "mirl_desktop");
  ASSERT_FALSE(build_tree);
  EXPECT_EQ(build_tree.error(), "Mirl can't update itself: " + std::string(MIRL_BINARY_DIR) +
                                    " isn't in a folder that Mirl was installed into");
  EXPECT_FALSE(install_target("/usr/bin/mirl_desktop"));
  fs::remove(prefix / INSTALL_MARKER);
  EXPECT_FALSE(install_target(prefix / "bin/mirl_desktop")) << "no marker, no install";
}

TEST_F(UpdateInstallTest, ThePackageOfTheInstallRulesReplacesTheWholeFolder) {
  // The next version: the same install plus a file that only it carries, one file less.
  const fs::path stage = dir.path() / "stage";
  ASSERT_EQ(run("cmake --install " + std::string(MIRL_BINARY_DIR) + " --prefix " + stage.string() +
                " --strip"),
            0);
  write_file(stage / "share/mirl_desktop/only-in-0.0.13", "new");
  write_file(prefix / "share/mirl_desktop/only-in-0.0.12", "old");
  const fs::path archive = dir.path() / "package.tar.gz";
  ASSERT_EQ(run("tar -czf " + archive.string() + " -C " + stage.string() + " ."), 0);
  const auto package = signed_package(archive);
  fs::remove_all(stage);
  // What a crash right after an earlier swap would have left.
  write_file(dir.path() / ".mirl.update-Ab12Cd/bin/mirl_desktop", "older");

  auto installed = install_package(package, target);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(prefix / "share/mirl_desktop/only-in-0.0.13"), "new");
  EXPECT_FALSE(fs::exists(prefix / "share/mirl_desktop/only-in-0.0.12"));
  EXPECT_EQ(fs::status(prefix / "bin/mirl_desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(beside(), std::vector<std::string>{"mirl"}) << "the old program is gone";
}

TEST_F(UpdateInstallTest, TheReleaseScriptWritesAPackageAndManifestThatInstall) {
  const fs::path out = dir.path() / "release";
  const std::string key = std::string(MIRL_SOURCE_DIR) + "/tests/fixtures/update-key/test.key";
  ASSERT_EQ(run("cmake -DBUILD_DIR=" + std::string(MIRL_BINARY_DIR) + " -DOUT_DIR=" + out.string() +
                " -DVERSION=0.0.13 -DSIGNING_KEY=" + key +
                " -DBASE_URL=https://updates.example/desktop -P " + MIRL_SOURCE_DIR +
                "/tools/make_package.cmake"),
            0);
  auto offer = read_manifest(read_file(out / "latest.json"), UPDATE_PLATFORM);
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->version, "0.0.13");
  EXPECT_EQ(offer->url, "https://updates.example/desktop/mirl-desktop-0.0.13-linux-x86_64.tar.gz");
  const std::string bytes = read_file(out / "mirl-desktop-0.0.13-linux-x86_64.tar.gz");
  auto key_file = parse_public_key(testing::test_update_key());
  ASSERT_TRUE(key_file);
  auto verified = verify_package({bytes.begin(), bytes.end()}, offer->signature, *key_file);
  ASSERT_TRUE(verified) << verified.error();

  fs::remove(prefix / "bin/mirl_desktop");
  auto installed = install_package(*verified, target);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin/mirl_desktop"));
  EXPECT_TRUE(fs::is_regular_file(prefix / INSTALL_MARKER));
}

TEST_F(UpdateInstallTest, AZstdPackageInstallsToo) {
  const fs::path archive =
      make_archive(dir.path() / "package.tar.zst",
                   {{"./", "", Entry::folder},
                    {"./bin/", "", Entry::folder},
                    {"./bin/mirl_desktop", "#!/bin/sh\n", Entry::file, "", 0755},
                    {"./share/mirl_desktop/installed", "mirl-desktop 0.0.13\n"},
                    {"./bin/mirl", "", Entry::symlink, "mirl_desktop"}},
                   true);
  auto installed = install_package(signed_package(archive), target);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(prefix / "bin/mirl_desktop"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(prefix / INSTALL_MARKER), "mirl-desktop 0.0.13\n");
  EXPECT_EQ(fs::read_symlink(prefix / "bin/mirl"), "mirl_desktop");
  EXPECT_EQ(beside(), std::vector<std::string>{"mirl"});
}

TEST_F(UpdateInstallTest, APackageThatEscapesOrFailsInstallsNothing) {
  const std::string program = "#!/bin/sh\n";
  const Entry folder_bin{"bin/", "", Entry::folder};
  const Entry executable{"bin/mirl_desktop", program};
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"a path with ..",
       {folder_bin, executable, {"bin/../../evil", "x"}},
       "the package holds a path out of its folder: bin/../../evil"},
      {"an absolute path",
       {folder_bin, executable, {"/tmp/mirl-update-evil", "x"}},
       "the package holds an absolute path: /tmp/mirl-update-evil"},
      {"a link out",
       {folder_bin, executable, {"bin/out", "", Entry::symlink, "../../evil"}},
       "the package holds a link out of its folder: bin/out"},
      {"an absolute link",
       {folder_bin, executable, {"bin/etc", "", Entry::symlink, "/etc"}},
       "the package holds a link out of its folder: bin/etc"},
      {"a hard link out",
       {folder_bin, executable, {"bin/hard", "", Entry::hardlink, "../evil"}},
       "the package holds a link out of its folder: bin/hard"},
      {"no program", {folder_bin, {"share/readme", "x"}}, "the package holds no bin/mirl_desktop"},
  };
  const auto before = snapshot(prefix);
  for (const auto& c : cases) {
    const fs::path archive = make_archive(dir.path() / "bad.tar.gz", c.entries);
    auto installed = install_package(signed_package(archive), target);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
    EXPECT_EQ(snapshot(prefix), before) << c.what;
    EXPECT_EQ(beside(), std::vector<std::string>{"mirl"}) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/mirl-update-evil")) << c.what;
  }

  // Signed, but not an archive at all.
  write_file(dir.path() / "plain.bin", "not an archive");
  auto installed = install_package(signed_package(dir.path() / "plain.bin"), target);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("the package ")) << installed.error();
  EXPECT_EQ(snapshot(prefix), before);

  // A program that can't be run is found once it is written: what was written goes.
  const fs::path archive = make_archive(
      dir.path() / "unrunnable.tar.gz",
      {folder_bin, {"bin/mirl_desktop", program, Entry::file, "", 0644}, {"share/x", "file"}});
  installed = install_package(signed_package(archive), target);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the package's bin/mirl_desktop can't be run");
  EXPECT_EQ(snapshot(prefix), before);
  EXPECT_EQ(beside(), std::vector<std::string>{"mirl"});
}

}  // namespace
}  // namespace mirl
