// Installing an update package into a prefix that `cmake --install` made and other programs
// share: the swap of the program's own folder, the packages that must install nothing, and
// the modes a package may not set.

#include "desktop/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "desktop/update_place.hpp"
#include "platform/child_process.hpp"
#include "platform/module.hpp"
#include "temp_dir.hpp"
#include "update_fixture.hpp"

// Integration tests for installing a signed update package into a prefix that the real `cmake
// --install` rules built, with other programs' files placed beside it. SetUp installs into a fresh
// prefix, adds the neighbours and finds the InstallTarget from the command link in bin. Each test
// then builds an archive (entry by entry with libarchive, or with tar), signs it with minisign
// through signed_package and hands it to install_package, sometimes with hooks that run inside the
// install. Results are judged by comparing snapshot of the prefix before and after, and by the
// folders listed under lib. A readdir override lets one test break folder listings midway, and
// forked or spawned children stand in for other running copies of the program.
extern char** environ;

namespace {

// While at 0 or more: the folder entries read before every further read fails with EIO, as a
// folder on a failing disk or a lost network share breaks off while it is listed.
std::atomic<int> entries_before_read_error{-1};

}  // namespace

// Every folder listing of this test program, the standard library's too, reads through here.
extern "C" dirent* readdir(DIR* folder) {
  using Readdir = dirent* (*)(DIR*);
  // RTLD_NEXT finds the readdir this definition hides. The static is set on the first call and
  // reused after that.
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  // At zero every read fails, on any open listing, until a test sets the counter back to -1.
  // Example: set to 1, the first real entry comes back and drops the count to 0, and the next call
  // returns null with EIO.
  if (entries_before_read_error.load() == 0) {
    // Null with errno set is how readdir reports an error; at the end of a listing it returns null
    // and leaves errno alone, so callers can tell the two apart.
    errno = EIO;
    return nullptr;
  }
  // The real read runs only while the counter is above zero or at -1; at -1 nothing is counted.
  dirent* entry = real(folder);
  // "." and ".." are not counted, so the number means entries a listing of the folder's contents
  // would show.
  if (entry && entries_before_read_error.load() > 0 && std::strcmp(entry->d_name, ".") != 0 &&
      std::strcmp(entry->d_name, "..") != 0)
    --entries_before_read_error;
  return entry;
}

namespace mirl {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, because the failed stream yields no
// characters.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Parent folders are made first; an existing file is overwritten.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The value is std::system's wait status, so 0 means the shell command exited with 0. Its output
// is discarded so it stays out of the test log.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Every path under root with its kind, mode and contents (or link target); the update lock,
// which an install makes and leaves, aside.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The lock file would differ between a snapshot taken before an install and one taken after,
    // so it is left out of both.
    if (entry.path().filename() == ".mirl-desktop.update.lock") continue;
    // symlink_status does not follow links, so a link is compared by its own mode and target text,
    // not by what it leads to.
    const auto status = entry.symlink_status();
    // The permission bits as a decimal integer lead each value, so a mode change alone makes two
    // snapshots differ.
    std::string value = std::to_string(static_cast<int>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      value += "link " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      // Files are compared by size and a libsodium generic hash of their bytes, so contents count
      // without the snapshot holding them.
      const std::string bytes = read_file(entry.path());
      std::array<unsigned char, crypto_generichash_BYTES> digest{};
      crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         nullptr, 0);
      value += "file " + std::to_string(bytes.size());
      // Digest bytes are written as decimal numbers joined by dots; the text only needs to be
      // equal for equal contents.
      for (unsigned char byte : digest) value += std::to_string(byte) + ".";
    } else {
      // Anything that is neither a link nor a regular file is recorded as a folder here.
      value += "folder";
    }
    // Keys are paths relative to root, so two snapshots of the same root compare entry by entry in
    // sorted order.
    tree[fs::relative(entry.path(), root).string()] = std::move(value);
  }
  return tree;
}

// Signs the archive with the test key; the result is what an update would install.
VerifiedPackage signed_package(const fs::path& archive) {
  // The secret test key that matches testing::test_update_key, used for every package these tests
  // sign.
  const std::string key = std::string(MIRL_SOURCE_DIR) + "/tests/fixtures/update-key/test.key";
  // minisign -S writes the signature to the archive's name plus ".minisig". Input from /dev/null
  // means a prompt would read end of input at once instead of waiting on the terminal.
  EXPECT_EQ(run("minisign -S -s " + key + " -m " + archive.string() + " </dev/null"), 0);
  // The package is checked the way an update would check it: with the public test key, against the
  // archive's bytes and the signature file.
  auto parsed = parse_public_key(testing::test_update_key());
  EXPECT_TRUE(parsed);
  const std::string bytes = read_file(archive);
  // verify_package takes the bytes as a container built from the string's range, along with the
  // signature text and the parsed key.
  auto verified = verify_package({bytes.begin(), bytes.end()},
                                 read_file(archive.string() + ".minisig"), *parsed);
  EXPECT_TRUE(verified) << verified.error();
  return std::move(*verified);
}

// One entry for make_archive to write: a path, file contents, a kind, a link target and an
// optional mode.
struct Entry {
  std::string path;
  std::string contents;
  // hardlink entries carry no data of their own; they name an earlier path in the archive.
  enum Kind { file, folder, symlink, hardlink } kind = file;
  // For a symlink, the target it points to; for a hard link, the archive path of the entry it
  // shares.
  std::string link;
  int mode = -1;  // -1: 0755 for folders and the program, 0644 otherwise
};

// A gzip tar archive written entry by entry, so it can hold what tar itself won't write.
fs::path make_archive(const fs::path& at, const std::vector<Entry>& entries, bool zstd = false) {
  // The caller chooses gzip or zstd; the archive itself is written the same way in both cases.
  archive* out = archive_write_new();
  if (zstd) {
    // The zstd filter is checked because a libarchive built without zstd would return an error
    // here; gzip is not checked.
    EXPECT_EQ(archive_write_add_filter_zstd(out), ARCHIVE_OK);
  } else {
    archive_write_add_filter_gzip(out);
  }
  // The restricted pax format writes plain ustar headers and adds pax records only where an entry
  // needs them.
  archive_write_set_format_pax_restricted(out);
  // The file is opened at `at`, so a later call with the same path overwrites the earlier archive.
  EXPECT_EQ(archive_write_open_filename(out, at.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // Without an explicit mode, folders, the program and the keeper get 0755 and everything else
    // 0644. Matching is by how the name ends, so "./mirl_desktop" counts as the program.
    const bool runnable = e.kind == Entry::folder || e.path.ends_with("mirl_desktop") ||
                          e.path.ends_with(platform::KEEPER_NAME);
    // A mode of 0 is still explicit, because only negative values fall back to the default.
    archive_entry_set_perm(entry, e.mode >= 0 ? e.mode : runnable ? 0755 : 0644);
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
        // A hard link is written as a regular-file entry that names its link and has no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    // Header results go unchecked, so entries libarchive would refuse still reach the archive as
    // far as it writes them.
    archive_write_header(out, entry);
    // Only plain files get data; a size is set only for them, so the other kinds have none to
    // write.
    if (e.kind == Entry::file) archive_write_data(out, e.contents.data(), e.contents.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
  return at;
}

// A plain tar archive whose long name comes in a pax record with a byte no UTF-8 holds: the
// reader can't give that name as written.
fs::path unreadable_name_archive(const fs::path& at) {
  // 121 characters are more than a ustar header's 100-byte name field holds, so the writer puts
  // the name into a pax "path=" record that can be found in the bytes.
  const std::string long_name = std::string(120, 'n') + "Z";
  // 64 KiB is enough for three small entries and their headers; `used` receives the number of
  // bytes actually written.
  std::vector<char> buffer(1 << 16);
  size_t used = 0;
  archive* out = archive_write_new();
  // Full pax format, not the restricted one, with no compression filter, so the record's bytes can
  // be found and changed in place.
  archive_write_set_format_pax(out);
  EXPECT_EQ(archive_write_open_memory(out, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  // Each entry has mode 0755 and is written with its data.
  for (const auto& [name, contents] : std::vector<std::pair<std::string, std::string>>{
           {"mirl_desktop", "#!/bin/sh\n"}, {"installed", "x"}, {long_name, "x"}}) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(contents.size()));
    archive_write_header(out, entry);
    archive_write_data(out, contents.data(), contents.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
  std::string tar(buffer.data(), used);
  // The record is found by its text; the EXPECT below fails the test if the writer didn't produce
  // it.
  const auto record = tar.find("path=" + long_name);
  EXPECT_NE(record, std::string::npos);
  // The offset skips "path=" (5 bytes) and the 120 'n's, landing on the trailing 'Z'. Replacing
  // one byte with another keeps the record's length field correct, so only the name becomes
  // unreadable.
  tar[record + 5 + long_name.size() - 1] = '\xff';
  write_file(at, tar);
  return at;
}

// A small file system of its own, so that writes run out of space; unmounted at the end.
struct SmallDisk {
  fs::path root;
  bool mounted = false;
  SmallDisk(const fs::path& at, const std::string& size) : root(at) {
    fs::create_directories(root);
    // The tmpfs size option caps how much can be written under root, so an unpack runs out of
    // space at a known point.
    mounted = run("mount -t tmpfs -o size=" + size + " mirl-test " + root.string()) == 0;
  }
  ~SmallDisk() {
    // A lazy unmount detaches the file system even if something still has a file open in it.
    if (mounted) run("umount -l " + root.string());
  }
};

// A prefix shared the way ~/.local is: other programs' files beside the program's, and the
// program's own data folder under share/.
void add_neighbours(const fs::path& prefix) {
  // The prefix gets a runnable script of another program and a link to it, neither of which an
  // install may touch.
  write_file(prefix / "bin/other-tool", "#!/bin/sh\necho other\n");
  fs::permissions(prefix / "bin/other-tool", fs::perms(0755));
  fs::create_symlink("other-tool", prefix / "bin/other-link");
  write_file(prefix / "lib/libother.so.1", "ELF of another program");
  write_file(prefix / "lib/other-app/data.bin", std::string(4096, '\x7f'));
  // A hidden folder named like another program's unpacking folder, which the clean-up of abandoned
  // installs must leave alone.
  write_file(prefix / "lib/.other-app.update-Ab12Cd/keep", "not ours");
  write_file(prefix / "share/applications/other.desktop", "[Desktop Entry]\n");
  // The program's own data sits under share, outside its program folder, so an install that swaps
  // only lib/mirl-desktop must keep it.
  write_file(prefix / "share/com.lumerhoft.mirl/this-computer/data/db.sqlite", "the database");
  write_file(prefix / "share/com.lumerhoft.mirl/profile/Cookies", "cookies");
}

// Everything in the prefix but the program's own folder.
std::map<std::string, std::string> outside_program(const fs::path& prefix) {
  // Erasing by prefix drops the folder and everything under it. The lock file's path starts with
  // "lib/." and is already left out by snapshot.
  auto tree = snapshot(prefix);
  std::erase_if(tree,
                [](const auto& entry) { return entry.first.starts_with("lib/mirl-desktop"); });
  return tree;
}

// Each test gets a new temporary prefix with the real install rules applied, plus the neighbours.
struct UpdateInstallTest : ::testing::Test {
  testing::TempDir dir;
  fs::path prefix = dir.path() / ".local";
  fs::path program_folder = prefix / "lib/mirl-desktop";
  // Set in SetUp; tests that change the program file find it again, because the target records
  // which program it found.
  InstallTarget target;

  // SetUp runs the real install rules, then checks the program is in place before adding
  // neighbours and finding the target.
  void SetUp() override {
    // The real install rules, as a user's install would have them.
    ASSERT_EQ(run("cmake --install " + std::string(MIRL_BINARY_DIR) + " --prefix " +
                  prefix.string() + " --strip"),
              0);
    // The install rules put the program inside lib/mirl-desktop; the command in bin is a link to
    // it.
    ASSERT_TRUE(fs::is_regular_file(program_folder / "mirl_desktop"));
    add_neighbours(prefix);
    // The target is looked up the way the running program would: from the command path in bin.
    auto found = install_target(prefix / "bin/mirl_desktop");
    ASSERT_TRUE(found) << found.error();
    target = *found;
  }

  // The folders beside the program's: only its own and the neighbour's once an install is over.
  std::vector<std::string> beside() const {
    // Only folders under lib are listed, so leftover unpacking or swapped-away folders show up
    // here while plain files do not.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(prefix / "lib"))
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
    // Sorting makes the comparison with `alone` independent of listing order.
    std::ranges::sort(names);
    return names;
  }
  // In byte order, names starting with "." sort before letters, which is why the neighbour's
  // hidden folder comes first.
  const std::vector<std::string> alone = {".other-app.update-Ab12Cd", "mirl-desktop", "other-app"};
};

TEST_F(UpdateInstallTest, TheProgramFolderIsFoundOnlyWhereTheInstallRulesPutTheProgram) {
  // Found through the bin link, the target is the real program folder with the executable named
  // relative to it.
  EXPECT_EQ(target.folder, program_folder);
  EXPECT_EQ(target.executable, fs::path("mirl_desktop"));
  EXPECT_EQ(fs::read_symlink(prefix / "bin/mirl_desktop"), "../lib/mirl-desktop/mirl_desktop");
  // The program's path inside its folder is accepted as well as the command link.
  EXPECT_TRUE(install_target(program_folder / "mirl_desktop")) << "the real path as /proc gives it";

  // A program in the build tree has no install around it, so the lookup fails with a message
  // naming that folder.
  auto build_tree = install_target(fs::path(MIRL_BINARY_DIR) / "mirl_desktop");
  ASSERT_FALSE(build_tree);
  EXPECT_EQ(build_tree.error(), "Mirl can't update itself: " + std::string(MIRL_BINARY_DIR) +
                                    " isn't a folder that Mirl was installed into");
  // A system path with nothing installed there is rejected.
  EXPECT_FALSE(install_target("/usr/bin/mirl_desktop"));
  // The old layout's place, with a marker: the prefix itself is never the program's.
  write_file(prefix / "share/mirl_desktop/installed", "mirl-desktop 0.0.12\n");
  // A copy in bin is not inside a program folder, even with a marker of the old layout under
  // share.
  fs::copy_file(program_folder / "mirl_desktop", prefix / "bin/mirl_copy");
  EXPECT_FALSE(install_target(prefix / "bin/mirl_copy"));
  // Deleting the marker from the real program folder is enough to turn the lookup down.
  fs::remove(program_folder / INSTALL_MARKER);
  EXPECT_FALSE(install_target(prefix / "bin/mirl_desktop")) << "no marker, no install";
}

TEST_F(UpdateInstallTest, ThePackageOfTheInstallRulesReplacesOnlyTheProgramFolder) {
  // The next version: the same install plus a file that only it carries, one file less.
  const fs::path stage = dir.path() / "stage";
  // A second real install into a staging prefix stands in for the next version's files.
  ASSERT_EQ(run("cmake --install " + std::string(MIRL_BINARY_DIR) + " --prefix " + stage.string() +
                " --strip"),
            0);
  write_file(stage / "lib/mirl-desktop/only-in-0.0.13", "new");
  write_file(program_folder / "only-in-0.0.12", "old");
  const fs::path archive = dir.path() / "package.tar.gz";
  // tar -C with "." gives entries that start with "./", as the real release archive may.
  ASSERT_EQ(
      run("tar -czf " + archive.string() + " -C " + (stage / "lib/mirl-desktop").string() + " ."),
      0);
  const auto package = signed_package(archive);
  fs::remove_all(stage);
  // Everything outside the program folder is recorded before the install, to be compared
  // afterwards.
  const auto others = outside_program(prefix);

  // The swap replaces the whole folder, so a file only the old version had disappears rather than
  // being kept.
  auto installed = install_package(package, target);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(program_folder / "only-in-0.0.13"), "new");
  EXPECT_FALSE(fs::exists(program_folder / "only-in-0.0.12"));
  // fs::status follows the bin link, so this checks that the command still leads to a runnable
  // program once the folder was swapped.
  EXPECT_EQ(fs::status(prefix / "bin/mirl_desktop").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec)
      << "the command still leads to a program";
  EXPECT_EQ(outside_program(prefix), others)
      << "other programs' files and the data folder stay as they were";
  // Neither the unpacking folder nor the swapped-away one is left under lib.
  EXPECT_EQ(beside(), alone) << "the old program is gone";
}

// Runs `work` in a process of its own, as another running copy of the install would; whether
// it ended well within 10 s.
bool in_another_copy(const std::function<void()>& work) {
  // The child shares nothing with the parent after the fork except files, locks held through them
  // and the state copied at fork time.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child ends with _exit so that gtest's exit handlers and destructors don't run in it.
    // Failed expectations inside the child never reach the parent; only the exit status does.
    work();
    ::_exit(0);
  }
  // fork failing counts as the work not ending well.
  if (pid < 0) return false;
  // 1000 polls at 10 ms each give the child 10 s.
  for (int tick = 0; tick < 1000; ++tick) {
    int status = 0;
    // WNOHANG lets the loop keep polling while the child is still running.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// What the program runs with beside its executable and the marker: the keeper and this build's
// modules, each name after `prefix`.
std::vector<Entry> runs_with(const std::string& prefix = "") {
  // The keeper comes first, then one entry per module of this build. Pass "./" as `prefix` for
  // archives whose entries start with "./".
  std::vector<Entry> files{{prefix + std::string(platform::KEEPER_NAME), "#!/bin/sh\nkeeper\n"}};
  for (const auto& build : platform::program_module_builds())
    files.push_back(
        {prefix + std::string(build.file_name), "module " + std::string(build.file_name)});
  return files;
}

// `entries` is taken by value, so the caller's list is left as it was.
std::vector<Entry> joined(std::vector<Entry> entries, const std::vector<Entry>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// The next version as a package: the program, what it runs with, libraries in a folder, a link
// and the marker last, so that a folder emptied under the install would lose the marker first.
std::vector<Entry> next_version() {
  // The program's mode is given explicitly; the others fall back to make_archive's defaults.
  // "mirl" is a link that stays inside the folder.
  return joined(
      joined({{"mirl_desktop", "#!/bin/sh\necho 0.0.13\n", Entry::file, "", 0755}}, runs_with()),
      {{"lib/", "", Entry::folder},
       {"lib/mirl_http.so", std::string(70000, 'h')},
       {"lib/mirl_audio.so", std::string(3000, 'a')},
       {"mirl", "", Entry::symlink, "mirl_desktop"},
       {"installed", "mirl-desktop 0.0.13\n"}});
}

// A second copy's start-up clean-up runs while this install holds the lock, then again once the
// install is over.
TEST_F(UpdateInstallTest, AnotherCopysStartUpCleanUpLeavesAnInstallUnderWayAlone) {
  // What an install killed midway left: only that goes, once no install is under way.
  const fs::path abandoned = prefix / "lib/.mirl-desktop.update-Ab12Cd";
  write_file(abandoned / "mirl_desktop", "half");
  const fs::path archive = make_archive(dir.path() / "next.tar.gz", next_version());
  fs::path unpacking;
  bool cleaned = false;
  // The third argument is a hook called with the unpacked folder before the swap; the install is
  // still holding the lock while it runs.
  auto installed = install_package(signed_package(archive), target, [&](const fs::path& fresh) {
    unpacking = fresh;
    // The other copy starts now; its clean-up must neither wait for this install nor touch it.
    cleaned = in_another_copy([&] { remove_abandoned_installs(target); });
    EXPECT_TRUE(fs::is_regular_file(fresh / INSTALL_MARKER));
    EXPECT_TRUE(fs::is_regular_file(fresh / "lib/mirl_http.so"));
  });
  EXPECT_TRUE(cleaned) << "the clean-up waited for the install or failed";
  ASSERT_TRUE(installed) << installed.error();
  // The fresh folder sits beside the program folder under a hidden name, which is what the
  // clean-up would look for.
  EXPECT_TRUE(unpacking.filename().string().starts_with(".mirl-desktop.update-")) << unpacking;
  EXPECT_EQ(read_file(program_folder / "mirl_desktop"), "#!/bin/sh\necho 0.0.13\n");
  EXPECT_EQ(read_file(program_folder / INSTALL_MARKER), "mirl-desktop 0.0.13\n");
  EXPECT_EQ(read_file(program_folder / "lib/mirl_http.so"), std::string(70000, 'h'));
  EXPECT_EQ(fs::read_symlink(program_folder / "mirl"), "mirl_desktop");
  EXPECT_TRUE(install_target(prefix / "bin/mirl_desktop")) << "it can update again";
  // The abandoned folder survives because the clean-up skipped everything while the lock was held.
  EXPECT_TRUE(fs::exists(abandoned)) << "the clean-up skipped everything while the lock was held";

  // The next start, no install under way: the abandoned folder goes, the lock file stays.
  ASSERT_TRUE(in_another_copy([&] { remove_abandoned_installs(target); }));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_EQ(beside(), alone);
  // The lock file stays behind once made, which is why snapshot leaves it out.
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib/.mirl-desktop.update.lock"));
}

// A copy of the program at `program` (the running_place helper) started now; once `go` exists
// it writes into `out` where it belongs.
pid_t start_copy(const fs::path& program, const fs::path& go, const fs::path& out) {
  // The file action makes the child's standard output the file `out`, truncated first.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string file = program.string();
  std::string wait_for = go.string();
  // The helper gets the `go` path as its only argument.
  char* argv[] = {file.data(), wait_for.data(), nullptr};
  pid_t pid = -1;
  // Back once the copy runs the program: an install after this call swaps it away.
  const int started = ::posix_spawn(&pid, file.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(started, 0) << program;
  // On failure -1 is returned, and said_by returns empty for it without waiting.
  return started == 0 ? pid : -1;
}

// Waits for the copy without a timeout, checks it exited with 0, then returns what it wrote to
// `out`.
std::string said_by(pid_t pid, const fs::path& out) {
  if (pid <= 0) return {};
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return read_file(out);
}

// A copy that runs the old program once an install swapped the folder away (started from it
// in the moment between the swap and the removal, or running since before) finds the new
// program in its place and says it can't update, whether it looks while the swapped-away
// folder is still there or once it is removed.
TEST_F(UpdateInstallTest, ACopyOfTheSwappedAwayProgramFindsTheNewOneInItsPlace) {
  const fs::path program = program_folder / "mirl_desktop";
  // The helper replaces the program inside the folder, so what runs reports where it stands.
  fs::copy_file(MIRL_RUNNING_PLACE_HELPER, program, fs::copy_options::overwrite_existing);
  // The program file changed, so the target is found again; otherwise the install would see a
  // program replaced since it was found.
  auto found = install_target(prefix / "bin/mirl_desktop");
  ASSERT_TRUE(found) << found.error();
  target = *found;
  const fs::path go = dir.path() / "go";
  // `go` already exists, so a copy that waits for it answers at once.
  write_file(go, "");
  // Before any install, the copy finds no replacement and its own folder as the install.
  EXPECT_EQ(said_by(start_copy(program, go, dir.path() / "before"), dir.path() / "before"),
            "replacing none\ninstall " + program_folder.string() + "\n")
      << "in its place before any install";

  const fs::path removed = dir.path() / "removed";
  // This copy starts before the install and waits for `removed`, which is made only after the
  // install has finished.
  const pid_t running = start_copy(program, removed, dir.path() / "running");
  std::string said_in_swap;
  pid_t started_in_swap = -1;
  fs::path swapped_away;
  const fs::path archive = make_archive(dir.path() / "next.tar.gz", next_version());
  // No hook before the swap. The fourth argument runs after the swap while the old folder still
  // exists, and gets its path.
  auto installed = install_package(signed_package(archive), target, {}, [&](const fs::path& old) {
    swapped_away = old;
    // file_id of the program in the swapped-away folder matches the one recorded in the target, so
    // the old file was moved rather than copied.
    EXPECT_EQ(file_id(old / "mirl_desktop"), target.program) << "the old program is there";
    EXPECT_EQ(read_file(program), "#!/bin/sh\necho 0.0.13\n") << "the new one is in place";
    // Started from the swapped-away folder and answering at once, while that folder still exists.
    said_in_swap =
        said_by(start_copy(old / "mirl_desktop", go, dir.path() / "swap"), dir.path() / "swap");
    // Started from the swapped-away folder but waiting for `removed`, so it only looks after that
    // folder is gone.
    started_in_swap = start_copy(old / "mirl_desktop", removed, dir.path() / "started");
  });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(fs::exists(swapped_away)) << "removed after the hook";
  // Made only after the install returned, so both waiting copies look once the old folder is
  // removed.
  write_file(removed, "");
  // Every copy of the old program reports the new program at its old path and names the install
  // through replaced_program_text.
  const std::string said =
      "replacing " + program.string() + "\ninstall " + replaced_program_text(target) + "\n";
  // Same answer from the copy that looked while the swapped-away folder still existed.
  EXPECT_EQ(said_in_swap, said) << "started while the old folder is there";
  EXPECT_EQ(said_by(started_in_swap, dir.path() / "started"), said)
      << "started then, looking once it is removed";
  EXPECT_EQ(said_by(running, dir.path() / "running"), said) << "running since before the swap";
}

TEST_F(UpdateInstallTest, AnInstallWhileAnotherHoldsTheLockFailsAtOnceAndChangesNothing) {
  const auto before = snapshot(prefix);
  // try_lock_updates returns an open descriptor that holds the lock until it is closed; on failure
  // its error is an errno value.
  auto held = try_lock_updates(program_folder);
  ASSERT_TRUE(held) << std::strerror(held.error());
  const fs::path archive = make_archive(dir.path() / "next.tar.gz", next_version());
  // The install finds the lock taken and returns at once rather than waiting for it.
  auto installed = install_package(signed_package(archive), target);
  ::close(*held);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "another copy of Mirl is working on an update in " + (prefix / "lib").string());
  // The failed install left no trace, not even an unpacking folder.
  EXPECT_EQ(snapshot(prefix), before);
  EXPECT_EQ(beside(), alone);
  ASSERT_TRUE(install_package(signed_package(archive), target)) << "once it is let go";
}

TEST_F(UpdateInstallTest, AnUnpackedFolderThatLostOrChangedAnEntryIsNeverSwappedIn) {
  // Each case changes the unpacked folder through the pre-swap hook and expects the error that
  // names what changed.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string error;
  };
  // The cases cover an entry gone, a folder gone with its files, a size, a link target, a kind and
  // a mode, so a check on presence alone would not catch them all.
  const Case cases[] = {
      {"the marker removed", [](const fs::path& at) { fs::remove(at / INSTALL_MARKER); },
       "the unpacked program lacks installed"},
      {"a module removed", [](const fs::path& at) { fs::remove(at / "lib/mirl_http.so"); },
       "the unpacked program lacks lib/mirl_http.so"},
      {"a folder with its files removed", [](const fs::path& at) { fs::remove_all(at / "lib"); },
       "the unpacked program lacks lib"},
      {"a module cut short",
       [](const fs::path& at) { fs::resize_file(at / "lib/mirl_http.so", 30000); },
       "the unpacked program's lib/mirl_http.so isn't as the package holds it"},
      {"a link that leads elsewhere",
       [](const fs::path& at) {
         fs::remove(at / "mirl");
         fs::create_symlink("lib/mirl_http.so", at / "mirl");
       },
       "the unpacked program's mirl isn't as the package holds it"},
      {"a file where a link was",
       [](const fs::path& at) {
         fs::remove(at / "mirl");
         write_file(at / "mirl", "x");
       },
       "the unpacked program's mirl isn't as the package holds it"},
      {"a mode changed",
       [](const fs::path& at) { fs::permissions(at / "lib/mirl_audio.so", fs::perms(0600)); },
       "the unpacked program's lib/mirl_audio.so isn't as the package holds it"},
  };
  const fs::path archive = make_archive(dir.path() / "next.tar.gz", next_version());
  const auto package = signed_package(archive);
  const auto before = snapshot(prefix);
  for (const auto& c : cases) {
    // The same signed package is reused for every case; only the hook differs.
    auto installed = install_package(package, target, c.change);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
    EXPECT_EQ(snapshot(prefix), before) << c.what << ": the old program stays as it was";
    EXPECT_EQ(beside(), alone) << c.what;
  }
  // An empty hook changes nothing, so the same package installs.
  ASSERT_TRUE(install_package(package, target, [](const fs::path&) {}))
      << "left alone, it installs";
}

TEST_F(UpdateInstallTest, AFolderWhoseProgramWasReplacedSinceItWasFoundIsLeftAsItIs) {
  // A package manager, or a newer install, put another program in the folder.
  const fs::path newer = program_folder / "mirl_desktop.new";
  // Copying then renaming over the program gives a new file at the same path, so its file id no
  // longer matches the one the target recorded.
  fs::copy_file(program_folder / "mirl_desktop", newer);
  fs::rename(newer, program_folder / "mirl_desktop");
  const auto before = snapshot(prefix);
  const fs::path archive = make_archive(dir.path() / "next.tar.gz", next_version());
  auto installed = install_package(signed_package(archive), target);
  ASSERT_FALSE(installed);
  // The install refuses rather than replacing a folder someone else has already changed.
  EXPECT_EQ(installed.error(), "Mirl can't update itself: its program in " +
                                   program_folder.string() + " was replaced since it started");
  EXPECT_EQ(snapshot(prefix), before);
  EXPECT_EQ(beside(), alone);
}

TEST_F(UpdateInstallTest, TheReleaseScriptWritesAPackageAndManifestThatInstall) {
  const fs::path out = dir.path() / "release";
  const std::string key = std::string(MIRL_SOURCE_DIR) + "/tests/fixtures/update-key/test.key";
  // The release script runs with the build folder, a version, the test key and a base URL; it
  // writes the package and the manifest into `out`.
  ASSERT_EQ(run("cmake -DBUILD_DIR=" + std::string(MIRL_BINARY_DIR) + " -DOUT_DIR=" + out.string() +
                " -DVERSION=0.0.13 -DSIGNING_KEY=" + key +
                " -DBASE_URL=https://updates.example/desktop -P " + MIRL_SOURCE_DIR +
                "/tools/make_package.cmake"),
            0);
  // The manifest is read for UPDATE_PLATFORM, the way an update check would read it.
  auto offer = read_manifest(read_file(out / "latest.json"), UPDATE_PLATFORM);
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->version, "0.0.13");
  EXPECT_EQ(offer->url, "https://updates.example/desktop/mirl-desktop-0.0.13-linux-x86_64.tar.gz");
  const std::string bytes = read_file(out / "mirl-desktop-0.0.13-linux-x86_64.tar.gz");
  auto key_file = parse_public_key(testing::test_update_key());
  ASSERT_TRUE(key_file);
  // The package is verified with the signature the manifest carries, not a separate signature
  // file.
  auto verified = verify_package({bytes.begin(), bytes.end()}, offer->signature, *key_file);
  ASSERT_TRUE(verified) << verified.error();

  const auto others = outside_program(prefix);
  auto installed = install_package(*verified, target);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(fs::is_regular_file(program_folder / "mirl_desktop"));
  // The program is the package's own file, not the one the install started from.
  EXPECT_NE(file_id(program_folder / "mirl_desktop"), target.program) << "the package's own";
  EXPECT_TRUE(fs::is_regular_file(program_folder / INSTALL_MARKER));
  // Its marker names every file it runs with, for the copies that install it later.
  const std::string marker = read_file(program_folder / INSTALL_MARKER);
  EXPECT_TRUE(marker.starts_with("mirl-desktop ")) << marker;
  // Searching with a newline on both sides means a whole "needs" line must name the file exactly.
  EXPECT_NE(marker.find("\nneeds " + std::string(platform::KEEPER_NAME) + "\n"), std::string::npos)
      << marker;
  for (const auto& build : platform::program_module_builds())
    EXPECT_NE(marker.find("\nneeds " + std::string(build.file_name) + "\n"), std::string::npos)
        << marker;
  EXPECT_EQ(outside_program(prefix), others);
  EXPECT_TRUE(install_target(prefix / "bin/mirl_desktop")) << "the next update finds it too";
}

TEST_F(UpdateInstallTest, AZstdPackageInstallsToo) {
  // A zstd-compressed archive whose entries start with "./", including an entry for the folder
  // itself.
  const fs::path archive =
      make_archive(dir.path() / "package.tar.zst",
                   joined({{"./", "", Entry::folder},
                           {"./mirl_desktop", "#!/bin/sh\n", Entry::file, "", 0755},
                           {"./installed", "mirl-desktop 0.0.13\n"},
                           {"./mirl", "", Entry::symlink, "mirl_desktop"}},
                          runs_with("./")),
                   true);
  auto installed = install_package(signed_package(archive), target);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(program_folder / "mirl_desktop"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(program_folder / INSTALL_MARKER), "mirl-desktop 0.0.13\n");
  EXPECT_EQ(fs::read_symlink(program_folder / "mirl"), "mirl_desktop");
  EXPECT_EQ(beside(), alone);
}

TEST_F(UpdateInstallTest, APackageThatEscapesOrFailsInstallsNothing) {
  const std::string program = "#!/bin/sh\n";
  const Entry executable{"mirl_desktop", program, Entry::file, "", 0755};
  const Entry marker{"installed", "mirl-desktop 0.0.13\n"};
  const Entry folder_a{"a/", "", Entry::folder};
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
  };
  // Escape errors are expected even in cases that also lack the marker, so every path and link is
  // checked before the package's required files.
  const Case cases[] = {
      {"a path with ..",
       {executable, {"a/../../evil", "x"}},
       "the package holds a path out of its folder: a/../../evil"},
      {"an absolute path",
       {executable, {"/tmp/mirl-update-evil", "x"}},
       "the package holds an absolute path: /tmp/mirl-update-evil"},
      {"a link out",
       {executable, folder_a, {"a/out", "", Entry::symlink, "../../evil"}},
       "the package holds a link out of its folder: a/out"},
      {"an absolute link",
       {executable, {"etc", "", Entry::symlink, "/etc"}},
       "the package holds a link out of its folder: etc"},
      {"a hard link out",
       {executable, {"hard", "", Entry::hardlink, "../evil"}},
       "the package holds a link out of its folder: hard"},
      {"a chain of links that leaves the folder",
       {executable,
        folder_a,
        {"a/up", "", Entry::symlink, ".."},
        {"out", "", Entry::symlink, "a/up/.."}},
       "the package holds a link out of its folder: out"},
      {"the same chain, the redirecting link written last",
       {executable,
        folder_a,
        {"out", "", Entry::symlink, "a/up/.."},
        {"a/up", "", Entry::symlink, ".."}},
       "the package holds a link out of its folder: out"},
      {"a chain that ends out of the folder",
       {executable,
        {"top", "", Entry::symlink, "."},
        {"out", "", Entry::symlink, "top/top/../evil"}},
       "the package holds a link out of its folder: out"},
      {"a hard link that reads a link from another folder",
       {executable,
        folder_a,
        {"a/up", "", Entry::symlink, ".."},
        {"up", "", Entry::hardlink, "a/up"}},
       "the package holds a link out of its folder: up"},
      {"links in a loop",
       {executable, {"ping", "", Entry::symlink, "pong"}, {"pong", "", Entry::symlink, "ping"}},
       "the package holds a link out of its folder: ping"},
      {"a file written through a link",
       {executable, {"inside", "", Entry::symlink, "."}, {"inside/x", "x"}},
       "the package holds a path through a link: inside/x"},
      {"a hard link through a link",
       {executable,
        {"inside", "", Entry::symlink, "."},
        {"hard", "", Entry::hardlink, "inside/mirl_desktop"}},
       "the package holds a path through a link: hard"},
      {"no program", {marker, {"share/readme", "x"}}, "the package lacks mirl_desktop"},
      {"no install marker: the program it installs could never update again",
       {executable, {"share/readme", "x"}},
       "the package lacks installed"},
      {"the marker as a folder",
       {executable, {"installed/", "", Entry::folder}},
       "the package's installed isn't a file"},
      {"the program in the old layout's place",
       {marker, {"bin/", "", Entry::folder}, {"bin/mirl_desktop", program}},
       "the package lacks mirl_desktop"},
  };
  // Every failing case is compared with the prefix as it was before the first one.
  const auto before = snapshot(prefix);
  for (const auto& c : cases) {
    const fs::path archive = make_archive(dir.path() / "bad.tar.gz", c.entries);
    auto installed = install_package(signed_package(archive), target);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
    EXPECT_EQ(snapshot(prefix), before) << c.what;
    EXPECT_EQ(beside(), alone) << c.what;
    // An entry that got through would have left one of these files behind.
    EXPECT_FALSE(fs::exists(prefix / "lib/evil")) << c.what;
    EXPECT_FALSE(fs::exists(prefix / "evil")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/mirl-update-evil")) << c.what;
  }

  // Signed, but not an archive at all.
  write_file(dir.path() / "plain.bin", "not an archive");
  auto installed = install_package(signed_package(dir.path() / "plain.bin"), target);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("the package ")) << installed.error();
  EXPECT_EQ(snapshot(prefix), before);

  // A name the reader can't give as written.
  installed =
      install_package(signed_package(unreadable_name_archive(dir.path() / "names.tar")), target);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the package holds a name that can't be read");
  EXPECT_EQ(snapshot(prefix), before);
  EXPECT_EQ(beside(), alone);
}

// The whole package with the entry at `name` left out, or `instead` in its place.
std::vector<Entry> changed(std::vector<Entry> entries, std::string_view name,
                           std::optional<Entry> instead = std::nullopt) {
  // Entries are matched on their path. Where `instead` is given it takes the found entry's place;
  // otherwise the entry is dropped.
  auto at = std::ranges::find(entries, name, &Entry::path);
  EXPECT_NE(at, entries.end()) << name;
  if (instead) {
    *at = *instead;
  } else {
    entries.erase(at);
  }
  return entries;
}

TEST_F(UpdateInstallTest,
       APackageLackingAFileTheProgramRunsWithOrHoldingOneItCantUseInstallsNothing) {
  const std::string keeper(platform::KEEPER_NAME);
  const auto builds = platform::program_module_builds();
  // Two modules are needed for the cases that link one module to another.
  ASSERT_GE(builds.size(), 2u);
  const std::string module(builds[0].file_name);
  const std::string other_module(builds[1].file_name);
  // The program has no explicit mode, so make_archive gives it 0755 because of its name.
  const std::vector<Entry> whole =
      joined({{"mirl_desktop", "#!/bin/sh\necho 0.0.13\n"}, {"installed", "mirl-desktop 0.0.13\n"}},
             runs_with());
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no keeper: no child can be started", changed(whole, keeper), "the package lacks " + keeper},
      {"the keeper can't be run",
       changed(whole, keeper, Entry{keeper, "#!/bin/sh\n", Entry::file, "", 0644}),
       "the package's " + keeper + " can't be run"},
      {"the keeper a hard link to the program",
       changed(whole, keeper, Entry{keeper, "", Entry::hardlink, "mirl_desktop"}),
       "the package's " + keeper + " is the same file as its mirl_desktop"},
      {"the keeper a link to the program",
       changed(whole, keeper, Entry{keeper, "", Entry::symlink, "mirl_desktop"}),
       "the package's " + keeper + " is a link"},
      {"the keeper a hard link to a link",
       joined(changed(whole, keeper), {{"keeper-real", "#!/bin/sh\n", Entry::file, "", 0755},
                                       {"keeper-link", "", Entry::symlink, "keeper-real"},
                                       {keeper, "", Entry::hardlink, "keeper-link"}}),
       "the package's " + keeper + " is a link"},
      {"the keeper a folder", changed(whole, keeper, Entry{keeper + "/", "", Entry::folder}),
       "the package's " + keeper + " isn't a file"},
      {"the program can't be run",
       changed(whole, "mirl_desktop", Entry{"mirl_desktop", "#!/bin/sh\n", Entry::file, "", 0644}),
       "the package's mirl_desktop can't be run"},
      {"the program written whole, then a link in its place",
       joined(whole, {{"real", "#!/bin/sh\n", Entry::file, "", 0755},
                      {"mirl_desktop", "", Entry::symlink, "real"}}),
       "the package's mirl_desktop is a link"},
      {"the marker a hard link to the program",
       changed(whole, "installed", Entry{"installed", "", Entry::hardlink, "mirl_desktop"}),
       "the package's installed is the same file as its mirl_desktop"},
      {"a module a link to another",
       changed(whole, other_module, Entry{other_module, "", Entry::symlink, module}),
       "the package's " + other_module + " is a link"},
      {"a module a hard link to another",
       changed(whole, other_module, Entry{other_module, "", Entry::hardlink, module}),
       "the package's " + other_module + " is the same file as its " + module},
      {"a module its owner can't read",
       changed(whole, module, Entry{module, "module", Entry::file, "", 0200}),
       "the package's " + module + " can't be read"},
      {"a module only in a folder of its own",
       joined(changed(whole, module), {{"lib/", "", Entry::folder}, {"lib/" + module, "module"}}),
       "the package lacks " + module},
  };
  // One more case per module of this build, each with that module dropped.
  for (const auto& build : builds) {
    const std::string name(build.file_name);
    cases.push_back({"no " + name, changed(whole, name), "the package lacks " + name});
  }
  const auto before = snapshot(prefix);
  for (const auto& c : cases) {
    const fs::path archive = make_archive(dir.path() / "lacking.tar.gz", c.entries);
    auto installed = install_package(signed_package(archive), target);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
    EXPECT_EQ(snapshot(prefix), before) << c.what << ": the old program stays as it was";
    EXPECT_EQ(beside(), alone) << c.what;
  }

  // Whole, it installs, a second name on one of its files besides.
  const fs::path archive = make_archive(
      dir.path() / "whole.tar.gz", joined(whole, {{"keeper-again", "", Entry::hardlink, keeper}}));
  auto installed = install_package(signed_package(archive), target);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(program_folder / "mirl_desktop"), "#!/bin/sh\necho 0.0.13\n");
  // The keeper's explicit 0755 stays as packaged.
  EXPECT_EQ(fs::status(program_folder / keeper).permissions(), fs::perms(0755));
  for (const auto& build : builds)
    EXPECT_EQ(read_file(program_folder / build.file_name),
              "module " + std::string(build.file_name));
  EXPECT_TRUE(install_target(prefix / "bin/mirl_desktop")) << "it can update again";
}

// A marker that names the files its program runs with is what a package is held to, not this
// build's own modules: a later version may rename or drop one and still install.
TEST_F(UpdateInstallTest, APackageIsHeldToTheFilesItsMarkerNames) {
  const std::string keeper(platform::KEEPER_NAME);
  // The marker's "needs" lines replace this build's module list as the set of required files;
  // mirl_next.so is not one of this build's modules.
  const std::vector<Entry> next = {
      {"mirl_desktop", "#!/bin/sh\necho 0.0.13\n"},
      {"installed", "mirl-desktop 0.0.13\nneeds " + keeper + "\nneeds mirl_next.so\n"},
      {keeper, "#!/bin/sh\n", Entry::file, "", 0755},
      {"mirl_next.so", "module mirl_next.so"}};
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"a file it names missing", changed(next, "mirl_next.so"), "the package lacks mirl_next.so"},
      {"a file it names a link",
       changed(next, "mirl_next.so", Entry{"mirl_next.so", "", Entry::symlink, keeper}),
       "the package's mirl_next.so is a link"},
      {"a name outside the folder",
       changed(next, "installed",
               Entry{"installed", "mirl-desktop 0.0.13\nneeds ../mirl_next.so\n"}),
       "the package's installed names a file outside its folder"},
  };
  const auto before = snapshot(prefix);
  for (const auto& c : cases) {
    auto installed = install_package(
        signed_package(make_archive(dir.path() / "named.tar.gz", c.entries)), target);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
    EXPECT_EQ(snapshot(prefix), before) << c.what;
    EXPECT_EQ(beside(), alone) << c.what;
  }

  // Without this build's modules, with the one it names.
  auto installed =
      install_package(signed_package(make_archive(dir.path() / "next.tar.gz", next)), target);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(program_folder / "mirl_next.so"), "module mirl_next.so");
}

TEST_F(UpdateInstallTest, TheLockFileAnInstallMakesIsReadableByAllWhateverTheUmask) {
  const fs::path lock_file = prefix / "lib/.mirl-desktop.update.lock";
  ASSERT_FALSE(fs::exists(lock_file));
  // With umask 077 a file created as 0644 would end up 0600, so the expected 0644 shows the lock
  // code sets the mode itself.
  const mode_t umask_before = ::umask(077);
  auto lock = try_lock_updates(program_folder);
  ::umask(umask_before);
  ASSERT_TRUE(lock) << std::strerror(lock.error());
  ::close(*lock);
  EXPECT_EQ(fs::status(lock_file).permissions(), fs::perms(0644));

  // Another user of the shared prefix locks it too, and the clean-up of its start runs.
  if (::geteuid() == 0) {
    // 0711 lets another user pass through the temporary folder without listing it.
    fs::permissions(dir.path(), fs::perms(0711));
    const fs::path abandoned = prefix / "lib/.mirl-desktop.update-Ab12Cd";
    write_file(abandoned / "mirl_desktop", "half");
    // Both folders are opened to all, so the other user can take the lock and remove the abandoned
    // folder.
    fs::permissions(abandoned, fs::perms(0777));
    fs::permissions(prefix / "lib", fs::perms(0777));
    EXPECT_TRUE(in_another_copy([&] {
      // The child exits with 2 if it can't switch user and with 1 if it can't take the lock;
      // either one makes in_another_copy return false.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto theirs = try_lock_updates(program_folder);
      if (!theirs) ::_exit(1);
      ::close(*theirs);
      remove_abandoned_installs(target);
    })) << "another user can't take the lock";
    EXPECT_FALSE(fs::exists(abandoned));
  }

  // A lock file someone else made keeps their mode.
  fs::remove(lock_file);
  write_file(lock_file, "");
  fs::permissions(lock_file, fs::perms(0600));
  lock = try_lock_updates(program_folder);
  ASSERT_TRUE(lock) << std::strerror(lock.error());
  ::close(*lock);
  EXPECT_EQ(fs::status(lock_file).permissions(), fs::perms(0600));
}

TEST_F(UpdateInstallTest, AFolderThatBreaksOffWhileTheStartUpCleanUpReadsItLeavesTheLockFree) {
  const fs::path abandoned = prefix / "lib/.mirl-desktop.update-Ab12Cd";
  write_file(abandoned / "mirl_desktop", "half");
  // The first entry is read, the next read fails.
  entries_before_read_error = 1;
  // The failed listing must not throw out of the clean-up.
  EXPECT_NO_THROW(remove_abandoned_installs(target));
  entries_before_read_error = -1;
  // A clean-up that broke off must not hold the lock afterwards, or no install could follow.
  auto lock = try_lock_updates(program_folder);
  ASSERT_TRUE(lock) << "the clean-up kept the lock: " << std::strerror(lock.error());
  ::close(*lock);
  auto installed = install_package(
      signed_package(make_archive(dir.path() / "next.tar.gz", next_version())), target);
  ASSERT_TRUE(installed) << installed.error();

  // Read to the end at the next start, the folder loses what the install left.
  remove_abandoned_installs(target);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_EQ(beside(), alone);
}

TEST_F(UpdateInstallTest, LinksThatStayInsideThroughOtherLinksInstall) {
  // lib/up points to the folder itself, so "again" resolves through it twice and lands on
  // mirl_desktop inside.
  const fs::path archive = make_archive(
      dir.path() / "links.tar.gz",
      joined(
          {{"mirl_desktop", "#!/bin/sh\n", Entry::file, "", 0755},
           {"installed", "mirl-desktop 0.0.13\n"},
           {"lib/", "", Entry::folder},
           {"lib/libx.so.1.2", "x"},
           {"lib/libx.so", "", Entry::symlink, "libx.so.1"},  // a chain, its middle written later
           {"lib/libx.so.1", "", Entry::symlink, "libx.so.1.2"},
           {"lib/up", "", Entry::symlink, ".."},
           {"again", "", Entry::symlink, "lib/up/lib/up/mirl_desktop"}},
          runs_with()));
  auto installed = install_package(signed_package(archive), target);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(program_folder / "lib/libx.so"), "x");
  EXPECT_EQ(read_file(program_folder / "again"), "#!/bin/sh\n");
}

TEST_F(UpdateInstallTest, ModesAreClampedAndTheFolderKeepsItsOwn) {
  // Only the program folder's own mode is checked here; entries are checked with mode() below.
  const auto folder_mode = [&] { return fs::status(program_folder).permissions(); };
  ASSERT_EQ(folder_mode(), fs::perms(0755));
  const auto others = outside_program(prefix);
  // The "./" entry asks for 0777, 0 or 07777 in turn, and the folder stays 0755 each time.
  for (int top : {0777, 0, 07777}) {
    const fs::path archive =
        make_archive(dir.path() / "modes.tar.gz",
                     joined({{"./", "", Entry::folder, "", top},
                             {"./mirl_desktop", "#!/bin/sh\n", Entry::file, "", 04755},
                             {"./installed", "mirl-desktop 0.0.13\n"},
                             {"./helper", "#!/bin/sh\n", Entry::file, "", 02775},
                             {"./shared.txt", "x", Entry::file, "", 0666},
                             {"./sticky/", "", Entry::folder, "", 01777},
                             {"./closed/", "", Entry::folder, "", 0},
                             {"./closed/inside", "x"},
                             {"./setgid/", "", Entry::folder, "", 02555}},
                            runs_with("./")));
    auto installed = install_package(signed_package(archive), target);
    ASSERT_TRUE(installed) << installed.error();
    // Each install puts a new program in place, so the target is found again for the next round.
    target = *install_target(program_folder / "mirl_desktop");  // the next finds the new program
    const auto mode = [&](const char* name) {
      return static_cast<int>(fs::symlink_status(program_folder / name).permissions());
    };
    EXPECT_EQ(folder_mode(), fs::perms(0755)) << "the package's \".\" set the folder to " << top;
    // Observed clamping: setuid, setgid and sticky bits are dropped, others lose write, and
    // folders get owner rwx. Example: 01777 becomes 0775, 0 becomes 0700, 02555 becomes 0755.
    EXPECT_EQ(mode("mirl_desktop"), 0755);
    EXPECT_EQ(mode("helper"), 0775);
    EXPECT_EQ(mode("shared.txt"), 0664);
    EXPECT_EQ(mode("sticky"), 0775);
    EXPECT_EQ(mode("closed"), 0700);
    EXPECT_EQ(mode("setgid"), 0755);
    // The folder packaged as mode 0 is still filled, because the owner gets rwx on it.
    EXPECT_EQ(read_file(program_folder / "closed/inside"), "x");
  }
  EXPECT_EQ(outside_program(prefix), others);
  EXPECT_EQ(beside(), alone);

  // A folder an earlier bad package left open to all is closed again by the next install.
  fs::permissions(program_folder, fs::perms(0777));
  const fs::path archive = make_archive(
      dir.path() / "plain.tar.gz", joined({{"mirl_desktop", "#!/bin/sh\n", Entry::file, "", 0755},
                                           {"installed", "mirl-desktop 0.0.13\n"}},
                                          runs_with()));
  ASSERT_TRUE(install_package(signed_package(archive), target));
  // After the install others lose write while group write stays, so 0777 becomes 0775.
  EXPECT_EQ(folder_mode(), fs::perms(0775));
}

TEST_F(UpdateInstallTest, ADiskThatFillsWhileUnpackingKeepsTheOldProgram) {
  // A 1 MiB tmpfs holds the program and its old files but not the 4 MiB file the package brings.
  SmallDisk disk(dir.path() / "small", "1m");
  if (!disk.mounted) GTEST_SKIP() << "needs a tmpfs of its own (mount, as root)";
  // The program installed under the small disk's root, so the install's unpacking folder is on the
  // same small file system.
  const fs::path program = testing::installed_program(disk.root);
  auto small_target = install_target(program);
  ASSERT_TRUE(small_target) << small_target.error();
  // An extra old file that must still be there, byte for byte, after the failed install.
  write_file(program.parent_path() / "libold.so", std::string(100000, 'o'));
  const auto before = snapshot(disk.root);

  // The new program's files are more than the disk has room for, its last one by far.
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const fs::path archive =
      make_archive(dir.path() / "big.tar.gz",
                   joined(joined({{"mirl_desktop", "#!/bin/sh\necho new\n", Entry::file, "", 0755},
                                  {"installed", "mirl-desktop 0.0.13\n"}},
                                 runs_with()),
                          {{"libnew.so", big}}));
  auto installed = install_package(signed_package(archive), *small_target);
  ASSERT_FALSE(installed) << "a half-written program was swapped in";
  // The error names the file whose write failed, followed by the system's text for the error.
  EXPECT_EQ(installed.error(), "can't write libnew.so: No space left on device");
  // The failed unpack leaves nothing on the small disk, not even a partly written folder.
  EXPECT_EQ(snapshot(disk.root), before) << "the old program, byte for byte, and nothing beside it";
}

}  // namespace
}  // namespace mirl
