/*
 * Tests the desktop config record. serialize_config and parse_config are checked for the exact
 * written form and for what a file may hold, then load and save run on disk, through an App with a
 * FakeShell or at explicit paths. A file that can't be read, is too big or breaks any rule reads
 * whole as the defaults. A save puts a new file in place of the old one, skips the write when the
 * bytes already match, and leaves no temporary file. Removing stale saves, dropping a pending move
 * and comparing workspace lists come last.
 */
#include "desktop/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "fake_shell.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::TempDir;

// The written form of Config{}: two-space indent, no trailing newline, server written as null, and
// companion with its four defaults; other keys appear only when set.
constexpr std::string_view kDefaultFile = R"({
  "server": null,
  "companion": {
    "on": false,
    "place": "menu",
    "speak": true,
    "offered": false
  }
})";

// Keys appear in this fixed order; non-ASCII text is written as is, while quotes, newlines and
// control bytes are escaped.
constexpr std::string_view kFullFile = R"({
  "server": "https://homebox:8443",
  "servers": [
    "http://localhost:3000",
    "https://xn--bcher-kva.example"
  ],
  "local_port": 5173,
  "told_tray": true,
  "onboarded": true,
  "companion": {
    "on": true,
    "place": "dock",
    "speak": false,
    "offered": true
  },
  "cloud_workspaces": [
    {
      "slug": "team",
      "name": "Équipe \"A\"\n\u0001"
    },
    {
      "slug": "home",
      "name": "日本"
    }
  ],
  "open_workspace": "team",
  "moving": "home"
})";

// The record that kFullFile holds, field by field, so serializing one must give the other exactly.
Config full_config() {
  Config config;
  config.server = "https://homebox:8443";
  config.servers = {"http://localhost:3000", "https://xn--bcher-kva.example"};
  config.local_port = 5173;
  config.told_tray = true;
  config.onboarded = true;
  // Companion fields go in the order on, place, speak, offered, as in the file.
  config.companion = {true, "dock", false, true};
  config.cloud_workspaces = {{"team", "Équipe \"A\"\n\x01"}, {"home", "日本"}};
  config.open_workspace = "team";
  config.moving = "home";
  return config;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps the bytes exact, so comparisons see any CR and every trailing byte.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Creates the parent folders, so a test can plant a file where the code under test looks for
  // one.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted so that listings compare the same whatever the directory order.
  std::ranges::sort(names);
  return names;
}

// An App whose shell's config folder is root/config, or none without a root.
struct AppWithShell {
  // shell is declared before app, so it already exists when attach hands it over.
  explicit AppWithShell(std::optional<fs::path> root) : shell(std::move(root)) {
    app.attach(shell);
  }
  FakeShell shell;
  App app;
};

TEST(ConfigFormat, DefaultRecordIsServerAndCompanionOnly) {
  EXPECT_EQ(serialize_config(Config{}), kDefaultFile);
  // Companion fields in order: on, place, speak, offered.
  EXPECT_EQ(default_companion(), (Companion{false, "menu", true, false}));
}

TEST(ConfigFormat, FullRecordInKeyOrderWithNonAsciiUnescaped) {
  EXPECT_EQ(serialize_config(full_config()), kFullFile);
  // The file parses back to the same record, so the form round-trips.
  EXPECT_EQ(parse_config(kFullFile), full_config());
}

TEST(ConfigFormat, FlagsAreWrittenOnlyWhenTrue) {
  Config config;
  config.onboarded = true;
  // A local_port of 0 is still written, since only an absent port is left out; told_tray stays
  // false and is omitted.
  config.local_port = 0;
  EXPECT_EQ(serialize_config(config), R"({
  "server": null,
  "local_port": 0,
  "onboarded": true,
  "companion": {
    "on": false,
    "place": "menu",
    "speak": true,
    "offered": false
  }
})");
}

TEST(ConfigFormat, InvalidUtf8IsReplacedNotThrown) {
  Config config;
  config.server = "bad \xFF byte";
  auto text = serialize_config(config);
  // The invalid byte is replaced when the text is written, so the parsed server holds the
  // replacement character's bytes in its place.
  EXPECT_EQ(parse_config(text).server, "bad \xEF\xBF\xBD byte");
}

struct Readable {
  const char* name;
  std::string file;
  Config expected;
};

// Starts from the defaults and applies one change, so each expected record differs from Config{}
// only in the fields the lambda sets.
Config with(auto change) {
  Config config;
  change(config);
  return config;
}

class ConfigReads : public ::testing::TestWithParam<Readable> {};

// Each accepted file must parse to exactly its expected record.
TEST_P(ConfigReads, AcceptedFile) { EXPECT_EQ(parse_config(GetParam().file), GetParam().expected); }

// Accepted: white space around the object; null for any optional; ports 0 and 65535; companion
// keys in any order, with extra keys ignored and an empty place allowed; unknown keys at any
// depth; "on" keys outside companion, which have no effect; decoded escapes including \/; and
// empty lists, which equal the defaults. The last argument names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigReads,
    ::testing::Values(
        Readable{"OnlyOnboarded", R"({"onboarded": true})",
                 with([](Config& c) { c.onboarded = true; })},
        Readable{"ServerNullAlone", R"({"server": null})", Config{}},
        Readable{"EmptyObjectWithWhiteSpace", " \r\n\t{ } \n", Config{}},
        Readable{"NullsForOptionals",
                 R"({"local_port": null, "open_workspace": null, "moving": null})", Config{}},
        Readable{"PortBounds", R"({"local_port": 65535})",
                 with([](Config& c) { c.local_port = 65535; })},
        Readable{"PortZero", R"({"local_port": 0})", with([](Config& c) { c.local_port = 0; })},
        Readable{
            "CompanionWithExtraKey",
            R"({"companion": {"offered": true, "x": [1], "speak": false, "place": "", "on": true}})",
            with([](Config& c) {
              // The extra key x is ignored, and an empty place is kept as is.
              c.companion = {true, "", false, true};
            })},
        Readable{"UnknownKeysAtAnyDepth",
                 R"({"new": {"a": [1, 2.5, -3, null]}, "moving": "m",
                     "cloud_workspaces": [{"name": "N", "extra": {}, "slug": "s"}]})",
                 with([](Config& c) {
                   c.moving = "m";
                   // The workspace's extra key is ignored; slug comes first in CloudWorkspace.
                   c.cloud_workspaces = {{"s", "N"}};
                 })},
        Readable{"SameKeyInDifferentObjects",
                 R"({"x": {"on": 1}, "companion": {"on": false, "place": "menu",
                     "speak": true, "offered": false}, "on": 2})",
                 Config{}},
        Readable{"EscapesDecoded", R"({"server": "a\u00e9\n\"b\"\/"})",
                 with([](Config& c) { c.server = "a\xC3\xA9\n\"b\"/"; })},
        Readable{"EmptyLists", R"({"servers": [], "cloud_workspaces": []})", Config{}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Unreadable {
  const char* name;
  std::string file;
};

class ConfigRejects : public ::testing::TestWithParam<Unreadable> {};

// Each file also holds a valid key, which must not survive.
TEST_P(ConfigRejects, WholeFileReadsAsDefaults) {
  // A rejected file gives Config{} rather than a partly read record.
  EXPECT_EQ(parse_config(GetParam().file), Config{});
}

// Rejected: ports outside 0..65535 or written as anything but a plain non-negative integer (even
// -0, 5173.0 and 5e3); wrong types, including null where null isn't allowed; duplicate keys at any
// depth; a byte order mark; a companion missing a key; workspaces that lack a name or aren't
// objects; anything after the object; empty input; non-objects; truncation; invalid UTF-8; and
// nesting 100000 arrays deep. NulByte passes a length of 20, so the string keeps the NUL after the
// 19-byte object.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigRejects,
    ::testing::Values(
        Unreadable{"PortTooLarge", R"({"onboarded": true, "local_port": 70000})"},
        Unreadable{"PortNegative", R"({"onboarded": true, "local_port": -1})"},
        Unreadable{"PortNegativeZero", R"({"onboarded": true, "local_port": -0})"},
        Unreadable{"PortFraction", R"({"onboarded": true, "local_port": 5173.0})"},
        Unreadable{"PortExponent", R"({"onboarded": true, "local_port": 5e3})"},
        Unreadable{"PortHuge", R"({"onboarded": true, "local_port": 18446744073709551616})"},
        Unreadable{"PortString", R"({"onboarded": true, "local_port": "5173"})"},
        Unreadable{"ServersNull", R"({"onboarded": true, "servers": null})"},
        Unreadable{"ServersHoldNumber", R"({"onboarded": true, "servers": ["a", 1]})"},
        Unreadable{"ServerNumber", R"({"onboarded": true, "server": 1})"},
        Unreadable{"FlagNull", R"({"onboarded": true, "told_tray": null})"},
        Unreadable{"FlagString", R"({"onboarded": "true"})"},
        Unreadable{"MovingFalse", R"({"onboarded": true, "moving": false})"},
        Unreadable{"DuplicateServer",
                   R"({"server": "http://a", "onboarded": true, "server": null})"},
        Unreadable{"DuplicateInCompanion",
                   R"({"onboarded": true, "companion": {"on": true, "place": "menu",
                       "speak": true, "offered": false, "on": false}})"},
        Unreadable{
            "DuplicateInWorkspace",
            R"({"onboarded": true, "cloud_workspaces": [{"slug": "a", "name": "b", "slug": "c"}]})"},
        Unreadable{"DuplicateInUnknownObject", R"({"onboarded": true, "x": [{"k": 1, "k": 1}]})"},
        Unreadable{"ByteOrderMark", "\xEF\xBB\xBF{\"onboarded\": true}"},
        Unreadable{
            "CompanionWithoutOffered",
            R"({"onboarded": true, "companion": {"on": true, "place": "menu", "speak": true}})"},
        Unreadable{"CompanionNull", R"({"onboarded": true, "companion": null})"},
        Unreadable{"CompanionWrongType",
                   R"({"onboarded": true, "companion": {"on": true, "place": 1, "speak": true,
                       "offered": false}})"},
        Unreadable{"WorkspaceWithoutName",
                   R"({"onboarded": true, "cloud_workspaces": [{"slug": "a"}]})"},
        Unreadable{"WorkspaceNotObject", R"({"onboarded": true, "cloud_workspaces": ["a"]})"},
        Unreadable{"TrailingText", R"({"onboarded": true} x)"},
        Unreadable{"SecondObject", R"({"onboarded": true}{})"},
        Unreadable{"Comment", "{\"onboarded\": true} // done"}, Unreadable{"Empty", ""},
        Unreadable{"OnlyWhiteSpace", " \n "}, Unreadable{"Array", R"([{"onboarded": true}])"},
        Unreadable{"Null", "null"},
        Unreadable{"Truncated", R"({"onboarded": true, "servers": ["a")"},
        Unreadable{"InvalidUtf8", "{\"onboarded\": true, \"server\": \"\xC3\x28\"}"},
        Unreadable{"NulByte", std::string("{\"onboarded\": true}\0", 20)},
        Unreadable{"Binary", std::string("\x7f"
                                         "ELF\x02\x01\x01\0\0\0{\"onboarded\":true}",
                                         27)},
        Unreadable{"NestedTooDeep", "{\"onboarded\": true, \"x\": " + std::string(100000, '[') +
                                        std::string(100000, ']') + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFile, NoFileGivesDefaultsAndSavingWritesTheDefaultObject) {
  TempDir temp;
  AppWithShell fixture(temp.path());
  // With a shell root, the config file is root/config/desktop.json, and the move file sits beside
  // it as move.json.
  ASSERT_EQ(config_path(fixture.app), temp.path() / "config" / "desktop.json");
  EXPECT_EQ(move_file_path(fixture.app), temp.path() / "config" / "move.json");

  EXPECT_EQ(load_config(fixture.app), Config{});
  // Saving the defaults still writes the file, since none exists yet, and leaves no temporary file
  // behind.
  ASSERT_TRUE(save_config(fixture.app, load_config(fixture.app)).has_value());
  EXPECT_EQ(read_file(temp.path() / "config" / "desktop.json"), kDefaultFile);
  EXPECT_EQ(names_in(temp.path() / "config"), std::vector<std::string>{"desktop.json"});
}

TEST(ConfigFile, SaveThenLoadRoundTrips) {
  TempDir temp;
  AppWithShell fixture(temp.path());
  ASSERT_TRUE(save_config(fixture.app, full_config()).has_value());
  EXPECT_EQ(read_file(*config_path(fixture.app)), kFullFile);
  EXPECT_EQ(load_config(fixture.app), full_config());

  // Replacing a longer record leaves nothing of it behind.
  Config shorter;
  shorter.server = "http://a";
  ASSERT_TRUE(save_config(fixture.app, shorter).has_value());
  EXPECT_EQ(load_config(fixture.app), shorter);
  // Neither save leaves a temporary file.
  EXPECT_EQ(names_in(temp.path() / "config"), std::vector<std::string>{"desktop.json"});
}

TEST(ConfigFile, NoConfigFolder) {
  AppWithShell fixture(std::nullopt);
  EXPECT_EQ(config_path(fixture.app), std::nullopt);
  EXPECT_EQ(move_file_path(fixture.app), std::nullopt);
  EXPECT_EQ(load_config(fixture.app), Config{});
  // Without a config folder, loading gives the defaults and saving fails with this text.
  EXPECT_EQ(save_config(fixture.app, Config{}), std::unexpected(std::string("No config folder")));
  clear_moving(fixture.app);  // nothing to do, and nothing to fail
}

TEST(ConfigFile, SizeLimit) {
  TempDir temp;
  auto path = temp.path() / "desktop.json";
  std::string head = R"({"onboarded": true, "pad": ")";
  // The head is 28 bytes, the padding is the limit minus 30, and the closing quote and brace add
  // 2, so the file is exactly kConfigFileLimit bytes long and is read.
  std::string at_limit = head + std::string(kConfigFileLimit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kConfigFileLimit);
  write_file(path, at_limit);
  // pad is an unknown key, so only onboarded shows that the file was read.
  EXPECT_TRUE(load_config_from(path).onboarded);

  // Padding with the whole limit makes the file 30 bytes too long, so it reads as the defaults
  // although it is valid JSON.
  write_file(path, head + std::string(kConfigFileLimit, 'x') + "\"}");
  EXPECT_EQ(load_config_from(path), Config{});
}

TEST(ConfigFile, UnreadablePlacesReadAsDefaults) {
  TempDir temp;
  auto folder = temp.path() / "desktop.json";
  // A folder at the config path, in place of a file, reads as the defaults.
  fs::create_directories(folder / "inside");
  EXPECT_EQ(load_config_from(folder), Config{});

  auto garbage = temp.path() / "garbage.json";
  std::string bytes;
  // 70000 bytes from a fixed formula, which don't form a JSON object.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7919) % 256);
  write_file(garbage, bytes);
  EXPECT_EQ(load_config_from(garbage), Config{});

  // A path whose folder is missing reads as the defaults too.
  EXPECT_EQ(load_config_from(temp.path() / "missing" / "desktop.json"), Config{});
}

TEST(ConfigFile, UnreadableFileIsReplacedOnSave) {
  TempDir temp;
  auto path = temp.path() / "desktop.json";
  write_file(path, "{\"onboarded\": true,");
  // The truncated file reads as the defaults, and a save over it replaces it with the new record.
  Config config = load_config_from(path);
  EXPECT_EQ(config, Config{});
  config.told_tray = true;
  ASSERT_TRUE(save_config_to(path, config).has_value());
  EXPECT_EQ(load_config_from(path), config);
}

TEST(ConfigFile, SaveCreatesMissingFolders) {
  TempDir temp;
  auto path = temp.path() / "a" / "b" / "desktop.json";
  ASSERT_TRUE(save_config_to(path, full_config()).has_value());
  EXPECT_EQ(read_file(path), kFullFile);
}

TEST(ConfigFile, FolderThatCannotBeCreatedGivesTheSystemText) {
  TempDir temp;
  // A file named config blocks creating the config folder.
  write_file(temp.path() / "config", "a file where the folder should be");
  AppWithShell fixture(temp.path());
  auto saved = save_config(fixture.app, Config{});
  ASSERT_FALSE(saved.has_value());
  std::error_code expected;
  // Running the same create_directories here gives the system's message, which save_config must
  // return unchanged.
  fs::create_directories(temp.path() / "config", expected);
  ASSERT_TRUE(expected);
  EXPECT_EQ(saved.error(), expected.message());
  // The blocking file is left as it was.
  EXPECT_EQ(read_file(temp.path() / "config"), "a file where the folder should be");
}

TEST(ConfigFile, FailedWriteLeavesNoTemporaryFile) {
  TempDir temp;
  auto path = temp.path() / "desktop.json";
  // A non-empty folder at the target path makes the save fail.
  fs::create_directories(path / "kept");
  auto saved = save_config_to(path, full_config());
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().empty());
  // Only the folder remains: the failed save leaves no temporary file in temp.
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"desktop.json"});
  EXPECT_TRUE(fs::is_directory(path / "kept"));
}

// Saves replace the file whole, so a reader sees one record or the other, never a mix or
// a torn file (which would read as the defaults).
TEST(ConfigFile, ReadersNeverSeeAHalfWrittenFile) {
  TempDir temp;
  auto path = temp.path() / "desktop.json";
  Config small;
  small.server = "http://a";
  Config large = full_config();
  // 2000 long entries make the large record many times the size of the small one.
  large.servers.assign(2000, "https://some-rather-long-server-name.example:8443");
  ASSERT_TRUE(save_config_to(path, small).has_value());

  std::atomic<bool> done = false;
  std::jthread writer([&] {
    // Saves alternate, large first, while the reader compares each read with both records.
    for (int i = 0; i < 60; ++i) (void)save_config_to(path, i % 2 ? small : large);
    done = true;
  });
  int torn = 0;
  // reads == 0 forces at least one read, even if the writer finishes first.
  for (int reads = 0; !done || reads == 0; ++reads) {
    Config seen = load_config_from(path);
    if (seen != small && seen != large) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  // After 60 saves, only the config file is left.
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"desktop.json"});
}

// The file's identity: a save replaces it by a new file, so a changed inode means written.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  // 0 stands for a failed stat, which the test rules out before comparing.
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(ConfigFile, SavingWhatTheFileHoldsWritesNothingUnlessAskedTo) {
  TempDir temp;
  auto path = temp.path() / "desktop.json";
  ASSERT_TRUE(save_config_to(path, full_config()).has_value());
  const ino_t first = inode_of(path);
  ASSERT_NE(first, 0u);

  ASSERT_TRUE(save_config_to(path, full_config()).has_value());
  // Same bytes: the write is skipped, and the inode is kept.
  EXPECT_EQ(inode_of(path), first);

  // SaveMode::always writes even identical content, giving a new inode.
  ASSERT_TRUE(save_config_to(path, full_config(), SaveMode::always).has_value());
  const ino_t rewritten = inode_of(path);
  EXPECT_NE(rewritten, first);
  EXPECT_EQ(read_file(path), kFullFile);

  // The same record in another form (a key the record lacks, other spacing) is rewritten in
  // the program's own form.
  write_file(path, R"({"server": "https://homebox:8443", "x": 1})");
  Config read = load_config_from(path);
  const ino_t foreign = inode_of(path);
  // The loaded record has the same values as the file but not its bytes, so the save still writes.
  ASSERT_TRUE(save_config_to(path, read).has_value());
  EXPECT_NE(inode_of(path), foreign);
  EXPECT_EQ(read_file(path), serialize_config(read));

  // A change of the same length is a change.
  Config one;
  one.server = "http://a";
  Config other;
  other.server = "http://b";
  ASSERT_TRUE(save_config_to(path, one).has_value());
  ASSERT_TRUE(save_config_to(path, other).has_value());
  EXPECT_EQ(load_config_from(path), other);
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"desktop.json"});
}

TEST(ConfigFile, StaleSavesAreRemovedAndNothingElse) {
  TempDir temp;
  const auto folder = temp.path() / "config";
  AppWithShell fixture(temp.path());
  ASSERT_TRUE(save_config(fixture.app, full_config()).has_value());
  // Removed: desktop.json or move.json, then .tmp- and six letters or digits.
  for (auto name : {"desktop.json.tmp-a1B2c3", "desktop.json.tmp-ZZZZZZ", "desktop.json.tmp-000000",
                    "move.json.tmp-a1B2c3"})
    write_file(folder / name, "{\"server\": nu");
  // Not the program's: other names, other lengths, other files' saves, and a folder.
  const std::vector<std::string> kept = {"desktop.json",
                                         "desktop.json.tmp-",
                                         "desktop.json.tmp-abc",
                                         "desktop.json.tmp-abcdefg",
                                         "desktop.json.tmp-ab.def",
                                         "move.json",
                                         "move.json.tmp-abc",
                                         "notes.txt",
                                         "xdesktop.json.tmp-a1B2c3"};
  // Each kept name breaks that form in one way: an empty, 3-long or 7-long suffix, a dot in the
  // suffix, a short suffix on move.json, another name, or an extra prefix.
  for (const auto& name : kept) {
    if (name != "desktop.json") write_file(folder / name, "keep");
  }
  // A folder with a matching name is kept; only files are removed.
  fs::create_directories(folder / "desktop.json.tmp-dir123");

  remove_stale_saves(fixture.app);
  auto expected = kept;
  expected.push_back("desktop.json.tmp-dir123");
  std::ranges::sort(expected);
  EXPECT_EQ(names_in(folder), expected);
  // The config file itself is left untouched.
  EXPECT_EQ(load_config(fixture.app), full_config());

  AppWithShell no_folder(std::nullopt);
  remove_stale_saves(no_folder.app);  // nothing to do, and nothing to fail
  TempDir empty;
  // A folder that doesn't exist just leaves nothing to clean.
  remove_stale_saves_in(empty.path() / "missing");
}

TEST(ConfigMoving, NothingPendingWritesAndDeletesNothing) {
  TempDir temp;
  AppWithShell fixture(temp.path());
  // With nothing pending, clear_moving doesn't even create the config folder.
  clear_moving(fixture.app);
  EXPECT_FALSE(fs::exists(temp.path() / "config"));

  // A file not in the written form shows any rewrite.
  write_file(temp.path() / "config" / "desktop.json", R"({"onboarded":true})");
  // clear_moving leaves this file's bytes as they are and adds no file beside it.
  clear_moving(fixture.app);
  EXPECT_EQ(read_file(temp.path() / "config" / "desktop.json"), R"({"onboarded":true})");
  EXPECT_EQ(names_in(temp.path() / "config"), std::vector<std::string>{"desktop.json"});
}

TEST(ConfigMoving, PendingMoveIsDropped) {
  TempDir temp;
  AppWithShell fixture(temp.path());
  ASSERT_TRUE(save_config(fixture.app, full_config()).has_value());
  // A pending move: move.json exists, and the saved record has moving set.
  write_file(temp.path() / "config" / "move.json", R"({"export": 1})");

  clear_moving(fixture.app);
  // The move file is deleted and moving is cleared from the record; every other field survives.
  EXPECT_FALSE(fs::exists(temp.path() / "config" / "move.json"));
  Config expected = full_config();
  expected.moving.reset();
  EXPECT_EQ(load_config(fixture.app), expected);
}

TEST(ConfigMoving, StrayMoveFileIsDeletedWithoutWriting) {
  TempDir temp;
  auto config_file = temp.path() / "desktop.json";
  auto move_file = temp.path() / "move.json";
  write_file(config_file, R"({"server":"http://a"})");
  write_file(move_file, "{}");
  // The record has no moving, yet the move file is deleted; the config file keeps its own form, so
  // it wasn't rewritten.
  clear_moving_at(config_file, move_file);
  EXPECT_FALSE(fs::exists(move_file));
  EXPECT_EQ(read_file(config_file), R"({"server":"http://a"})");
}

TEST(ConfigWorkspaces, DifferByLengthSlugOrName) {
  std::vector<CloudWorkspace> list = {{"a", "A"}, {"b", "B"}};
  // Two empty lists don't differ.
  EXPECT_FALSE(workspaces_differ(list, list));
  EXPECT_FALSE(workspaces_differ({}, {}));
  EXPECT_TRUE(workspaces_differ(list, {{"a", "A"}}));
  // A different slug, or a name that differs only by case, is a change.
  EXPECT_TRUE(workspaces_differ(list, {{"a", "A"}, {"c", "B"}}));
  EXPECT_TRUE(workspaces_differ(list, {{"a", "A"}, {"b", "b"}}));
  // Order counts: the same entries swapped differ.
  EXPECT_TRUE(workspaces_differ(list, {{"b", "B"}, {"a", "A"}}));
  // Slugs are compared as bytes, so these two different byte sequences differ, however they are
  // displayed.
  EXPECT_TRUE(workspaces_differ({{"e\xCC\x81", "x"}}, {{"\xC3\xA9", "x"}}));
}

}  // namespace
}  // namespace mirl
