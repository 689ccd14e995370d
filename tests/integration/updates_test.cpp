// The update task against the fixture server: the manifest and the signed package it serves,
// the tray item, the page event and the notification, and what the task refuses.

#include "desktop/updates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/actions.hpp"
#include "desktop/tray.hpp"
#include "fake_shell.hpp"
#include "fixture_server.hpp"
#include "link/server.hpp"
#include "platform/child_process.hpp"
#include "runtime/runtime.hpp"
#include "services/call_state.hpp"
#include "temp_dir.hpp"
#include "update_fixture.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The default offer serves this package with this signature. The refused-offer cases show that the
// signature's trusted comment names 0.0.13 on linux-x86_64, so offering any other version with it
// is refused.
const std::string PACKAGE = testing::fixture_text("updates/package.bin");
const std::string SIGNATURE = testing::fixture_text("updates/package.bin.minisig");
const std::string BODY =
    "Restart Mirl to update. Pick \"Restart to update\" from its icon in the tray.";

// Members are built in declaration order. `dir` comes before `shell`, which roots itself at
// `dir.path()`, and `program` is built last inside the same temp folder. Every test therefore
// starts from an empty folder, a fresh app and an unscripted fixture.
struct UpdatesTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  testing::FixtureServer fixture;
  App app;
  runtime::Runtime runtime{2, 4};

  // Attaching comes before `register_startup_states`. `main_scripts` dereferences the window
  // labelled "main", so every test depends on this build succeeding.
  UpdatesTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    EXPECT_TRUE(shell.build_window({.label = "main"}));
  }
  // The destructor body runs before any member is destroyed, so the shutdown helper still has a
  // live shell and runtime.
  ~UpdatesTest() override { testing::shutdown_answering_main(shell, runtime); }

  // An install that an update may replace, as the install rules lay it out.
  const std::filesystem::path program = testing::installed_program(dir.path() / "prefix");

  // The running version defaults to 0.0.12. That makes 0.0.13 the smallest newer offer, and
  // 0.0.12, 0.0.11 and 0.0.12-rc.1 the offers that are not newer.
  UpdaterSettings settings(std::string current = "0.0.12") const {
    return {.config = {.endpoints = {fixture.origin() + "/desktop/latest.json"},
                       .pubkey = testing::test_update_key()},
            .program = program,
            .current_version = std::move(current)};
  }

  // The manifest offers `version`; its package is served at /p/<version>.tar.gz.
  void offer(const std::string& version, const std::string& package = PACKAGE,
             const std::string& signature = SIGNATURE) {
    // The manifest's only platform entry is linux-x86_64. Its url points at the route scripted
    // below, and its signature goes to the fixture base64-encoded, as the package does.
    fixture.script({{"path", "/desktop/latest.json"},
                    {"json",
                     {{"version", version},
                      {"notes", "Better"},
                      {"pub_date", "2026-12-01T10:00:00Z"},
                      {"platforms",
                       {{"linux-x86_64",
                         {{"url", fixture.origin() + "/p/" + version + ".tar.gz"},
                          {"signature", testing::base64_text(signature)}}}}}}}});
    fixture.script(
        {{"path", "/p/" + version + ".tar.gz"}, {"base64", testing::base64_text(package)}});
  }

  // One check; what it wrote on standard error.
  std::string check(const UpdaterSettings& with) {
    ::testing::internal::CaptureStderr();
    // `block_on` waits for the whole check. `run_posted` then runs what the check posted to the
    // shell, so the tray, page scripts and notifications asserted after `check()` reflect this
    // check.
    runtime.block_on(check_for_update(app, with));
    shell.run_posted();
    // An empty string means the check printed nothing, which is how a successful or silently
    // declined check looks.
    return ::testing::internal::GetCapturedStderr();
  }
  std::string check() { return check(settings()); }

  // This counts every recorded request under /p/, the prefix `offer` serves packages under. The
  // count grows across checks until `fixture.reset()` is called.
  int package_downloads() {
    int count = 0;
    for (const auto& request : fixture.requests()) {
      if (request["path"].get<std::string>().starts_with("/p/")) ++count;
    }
    return count;
  }

  // This returns a copy of the scripts run in the main window, in the order they ran.
  std::vector<std::string> main_scripts() const { return shell.window("main")->scripts; }
};

// The script sets `update` on `window.__MIRL_DESKTOP__` only when that object exists. It always
// dispatches the event. For "0.0.13" both the property and the event detail are the quoted string
// "0.0.13".
std::string page_script(const std::string& version) {
  return "window.__MIRL_DESKTOP__ && (window.__MIRL_DESKTOP__.update = \"" + version +
         "\"); window.dispatchEvent(new CustomEvent('mirl-desktop-update', { detail: \"" + version +
         "\" }));";
}

TEST_F(UpdatesTest, ANewerVersionIsDownloadedOnceAndAnnouncedInThreePlaces) {
  app.manage(std::make_shared<Server>());
  app.manage(std::make_shared<Call>());
  ASSERT_TRUE(build_tray(app));
  // Before any check, the item shows the running version and cannot be clicked.
  EXPECT_EQ(shell.tray_item("update")->text, "Mirl 0.0.12");
  EXPECT_FALSE(shell.tray_item("update")->enabled);

  offer("0.0.13");
  EXPECT_EQ(check(), "");
  EXPECT_EQ(ready_update_version(app), "0.0.13");
  auto ready = app.state<Updates>().ready.get();
  ASSERT_TRUE(ready);
  // The ready package holds exactly the bytes the fixture served, not a re-encoding of them.
  EXPECT_EQ(std::string(ready->package.bytes().begin(), ready->package.bytes().end()), PACKAGE);
  EXPECT_EQ(shell.tray_item("update")->text, "Restart to update to 0.0.13");
  EXPECT_TRUE(shell.tray_item("update")->enabled);
  // There is one page script for one ready version; the notification below is likewise single.
  EXPECT_EQ(main_scripts(), std::vector<std::string>{page_script("0.0.13")});
  using Notices = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shell.notifications(), (Notices{{"Mirl 0.0.13 is ready", BODY}}));

  // The next hour offers the same version: nothing is downloaded or announced again.
  EXPECT_EQ(check(), "");
  // Two checks offering 0.0.13 made one download. A version that is already ready is neither
  // fetched nor announced again.
  EXPECT_EQ(package_downloads(), 1);
  EXPECT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(main_scripts().size(), 1u);

  // A still newer one replaces it everywhere.
  offer("0.0.14", PACKAGE, testing::minisign(PACKAGE, release_comment("0.0.14", UPDATE_PLATFORM)));
  // 0.0.14 needs its own signature, because `SIGNATURE` names 0.0.13 and would be refused, as the
  // "older release offered as newer" case shows.
  EXPECT_EQ(check(), "");
  EXPECT_EQ(ready_update_version(app), "0.0.14");
  EXPECT_EQ(shell.tray_item("update")->text, "Restart to update to 0.0.14");
  EXPECT_EQ(main_scripts().back(), page_script("0.0.14"));
  EXPECT_EQ(shell.notifications().back().first, "Mirl 0.0.14 is ready");
}

TEST_F(UpdatesTest, RefusedOffersLeaveNothingReadyAndSayWhyInOneLine) {
  const std::string other = testing::fixture_text("updates/package.bin.other.minisig");
  std::string changed_comment = SIGNATURE;
  // Six characters, the length of "0.0.13", are swapped for six others. The comment changes
  // without re-signing, so the check against the comment's own signature fails rather than the
  // package check.
  changed_comment.replace(changed_comment.find("0.0.13"), 6, "9.9.99");
  struct Case {
    const char* what;
    std::function<void()> serve;
    UpdaterSettings with;
    std::string line;  // empty: nothing is said
  };
  auto small = settings();
  // The truncated case takes 2000 bytes and still expects a mismatch. That relies on `PACKAGE`
  // being longer than 2000 bytes, which also puts it over this 1000-byte limit.
  small.max_package = 1000;
  // Signed releases offered as what they aren't.
  const auto signed_as = [&](const std::string& comment) {
    return testing::minisign(PACKAGE, comment);
  };
  // The first three cases are declined silently, including a pre-release of the running version.
  // All other cases print exactly one line naming the reason.
  const Case cases[] = {
      {"equal version", [&] { offer("0.0.12"); }, settings(), ""},
      {"older version", [&] { offer("0.0.11"); }, settings(), ""},
      {"pre-release of the running version", [&] { offer("0.0.12-rc.1"); }, settings(), ""},
      {"wrong signature", [&] { offer("0.0.13", PACKAGE + "x"); }, settings(),
       "[mirl] updates: the package doesn't match its signature\n"},
      {"truncated package", [&] { offer("0.0.13", PACKAGE.substr(0, 2000)); }, settings(),
       "[mirl] updates: the package doesn't match its signature\n"},
      {"another key", [&] { offer("0.0.13", PACKAGE, other); }, settings(),
       "[mirl] updates: the package was signed with another key\n"},
      {"trusted comment changed", [&] { offer("0.0.13", PACKAGE, changed_comment); }, settings(),
       "[mirl] updates: the signature's trusted comment doesn't match it\n"},
      {"an older release offered as newer", [&] { offer("0.0.14"); }, settings(),
       "[mirl] updates: the package is signed as \"mirl-desktop 0.0.13 linux-x86_64\", not as "
       "\"mirl-desktop 0.0.14 linux-x86_64\"\n"},
      {"signed for another platform",
       [&] { offer("0.0.13", PACKAGE, signed_as("mirl-desktop 0.0.13 windows-x86_64")); },
       settings(),
       "[mirl] updates: the package is signed as \"mirl-desktop 0.0.13 windows-x86_64\", not as "
       "\"mirl-desktop 0.0.13 linux-x86_64\"\n"},
      {"a version that only begins as offered",
       [&] { offer("0.0.13", PACKAGE, signed_as("mirl-desktop 0.0.13-rc.1 linux-x86_64")); },
       settings(),
       "[mirl] updates: the package is signed as \"mirl-desktop 0.0.13-rc.1 linux-x86_64\", not "
       "as \"mirl-desktop 0.0.13 linux-x86_64\"\n"},
      {"minisign's own comment, no version",
       [&] { offer("0.0.13", PACKAGE, signed_as("timestamp:1765000000\tfile:package")); },
       settings(),
       "[mirl] updates: the package is signed as \"timestamp:1765000000\tfile:package\", not as "
       "\"mirl-desktop 0.0.13 linux-x86_64\"\n"},
      {"oversized package", [&] { offer("0.0.13"); }, small,
       "[mirl] updates: can't fetch the update package: The reply is larger than 1000 bytes\n"},
      {"no package for this platform",
       [&] {
         // The version is newer but the platforms object is empty, so no download can be found.
         fixture.script({{"path", "/desktop/latest.json"},
                         {"json", {{"version", "0.0.13"}, {"platforms", json::object()}}}});
       },
       settings(), "[mirl] updates: the update manifest has no package for linux-x86_64\n"},
      {"malformed manifest",
       [&] {
         // The body is cut off mid-object, so it does not parse.
         fixture.script({{"path", "/desktop/latest.json"}, {"body", "{\"version\":"}});
       },
       settings(), "[mirl] updates: the update manifest isn't a JSON object\n"},
      {"manifest missing",
       [&] {
         fixture.script({{"path", "/desktop/latest.json"}, {"status", 404}});
       },
       settings(), "[mirl] updates: the update manifest answered with status 404\n"},
  };
  // The app, shell and runtime persist across cases and only the fixture is reset. The checks
  // after each case therefore also catch anything an earlier case left ready or announced.
  for (const auto& c : cases) {
    fixture.reset();
    c.serve();
    const std::string said = check(c.with);
    if (c.line.empty()) {
      EXPECT_EQ(said, "") << c.what;
    } else {
      EXPECT_EQ(said, c.line) << c.what;
    }
    // No refused case may leave a ready version, a notification or a page script.
    EXPECT_FALSE(ready_update_version(app)) << c.what;
    EXPECT_TRUE(shell.notifications().empty()) << c.what;
    EXPECT_TRUE(main_scripts().empty()) << c.what;
  }
}

TEST_F(UpdatesTest, ARecentReleaseSignedAsTheOfferedVersionIsReady) {
  // Any newer version is accepted once the trusted comment reads exactly "mirl-desktop <version>
  // linux-x86_64".
  offer("1.2.4", PACKAGE, testing::minisign(PACKAGE, "mirl-desktop 1.2.4 linux-x86_64"));
  EXPECT_EQ(check(), "");
  EXPECT_EQ(ready_update_version(app), "1.2.4");
}

TEST_F(UpdatesTest, ACopyThatCantInstallSaysWhyOnceAndFetchesNothing) {
  // This is the program as the build places it, in a folder no install laid out.
  const std::filesystem::path build_tree = std::filesystem::path(MIRL_BINARY_DIR) / "mirl_desktop";
  const auto unmarked = testing::installed_program(dir.path() / "unmarked");
  // Here the layout is complete except for the marker, so the marker alone decides installability.
  std::filesystem::remove(unmarked.parent_path() / INSTALL_MARKER);
  struct Case {
    const char* what;
    std::filesystem::path program;
    std::string line;
  };
  const Case cases[] = {
      {"the build tree", build_tree,
       "[mirl] updates: Mirl can't update itself: " + build_tree.parent_path().string() +
           " isn't a folder that Mirl was installed into\n"},
      {"a folder without the install marker", unmarked,
       "[mirl] updates: Mirl can't update itself: " + unmarked.parent_path().string() +
           " isn't a folder that Mirl was installed into\n"},
  };
  offer("0.0.13");
  for (const auto& c : cases) {
    // The flag keeps the message to once a run. Clearing it stands for a fresh start, so each case
    // prints its line once.
    app.state<Updates>().told_not_installable = false;  // a new run
    auto with = settings();
    with.program = c.program;
    EXPECT_EQ(check(with), c.line) << c.what;
    EXPECT_EQ(check(with), "") << c.what << ": said once a run";
    EXPECT_FALSE(ready_update_version(app)) << c.what;
  }
  // Installability is decided before any network request, so neither case reached the fixture.
  EXPECT_TRUE(fixture.requests().empty()) << "neither the manifest nor the package was fetched";
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_TRUE(main_scripts().empty());
}

TEST_F(UpdatesTest, AnUnreachableHostIsOneLine) {
  auto with = settings();
  // Nothing answers at this endpoint. The rest of the line is whatever the transport reports, so
  // only the prefix and the single newline are checked.
  with.config.endpoints = {"http://127.0.0.1:1/desktop/latest.json"};
  const std::string said = check(with);
  EXPECT_TRUE(said.starts_with("[mirl] updates: can't fetch the update manifest: ")) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST_F(UpdatesTest, TheWatchChecksAgainAndDownloadsAReadyVersionOnlyOnce) {
  // What installs cut short left beside the program's folder goes at start; nothing else there.
  const auto lib = program.parent_path().parent_path();
  // These names are `.mirl-desktop.update-` followed by six letters or digits. Each `kept` name
  // breaks that pattern by length, by a dot, by prefix or by a missing leading dot.
  const std::vector<std::string> left = {".mirl-desktop.update-Ab12Cd",
                                         ".mirl-desktop.update-000000"};
  const std::vector<std::string> kept = {
      ".mirl-desktop.update-Ab12C", ".mirl-desktop.update-Ab12Cde", ".mirl-desktop.update-Ab.2Cd",
      ".other.update-Ab12Cd",       "mirl-desktop.update-Ab12Cd",   "other-app"};
  for (const auto& name : left) {
    // The nested `sub` folder means the start-up sweep must remove folders recursively.
    std::filesystem::create_directories(lib / name / "sub");
    std::ofstream(lib / name / "sub/file") << "x";
  }
  for (const auto& name : kept) {
    std::filesystem::create_directories(lib / name);
    std::ofstream(lib / name / "file") << "x";
  }
  // This entry is a regular file with a matching name. It must stay, so only directories are
  // swept.
  std::ofstream(lib / ".mirl-desktop.update-File00") << "a file, not a folder";
  // This is a relative symlink to the kept `other-app` folder. It must survive as a link, and
  // `other-app`'s file must stay too, so the sweep neither removes nor follows links.
  std::filesystem::create_symlink("other-app", lib / ".mirl-desktop.update-Link00");
  offer("0.0.13");
  // The watch is spawned, not awaited. It checks at once and then every 30ms, while the test polls
  // the fixture's request log.
  runtime.spawn(
      watch_for_updates(app, {.updater = settings(), .first_wait = 0ms, .interval = 30ms}));
  auto manifest_reads = [&] {
    int count = 0;
    for (const auto& request : fixture.requests())
      count += request["path"] == "/desktop/latest.json";
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Four manifest reads mean at least three re-checks after the first. The 10s deadline keeps a
  // stalled watch from hanging the test, and the assert below reports it.
  while (manifest_reads() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(manifest_reads(), 4);
  // Re-checks that find 0.0.13 already ready do not download it again.
  EXPECT_EQ(package_downloads(), 1);
  EXPECT_EQ(ready_update_version(app), "0.0.13");
  for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(lib / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(lib / name / "file")) << name;
  EXPECT_TRUE(std::filesystem::is_regular_file(lib / ".mirl-desktop.update-File00"));
  EXPECT_TRUE(std::filesystem::is_symlink(lib / ".mirl-desktop.update-Link00"));
  // The sweep runs beside the program's folder and must not touch that folder itself.
  EXPECT_TRUE(std::filesystem::exists(program)) << "the program's own folder stays";
}

TEST_F(UpdatesTest, FinishedPageLoadsOfMainHearOfAReadyUpdate) {
  // The final argument marks a finished load. With nothing ready, no script is run.
  on_main_page_load(app, "https://x.example/", true);
  EXPECT_TRUE(main_scripts().empty()) << "nothing is ready";
  offer("0.0.13");
  check();
  // The count includes the script that the check itself sent to the page.
  const auto after_check = main_scripts().size();
  on_main_page_load(app, "https://x.example/", false);
  EXPECT_EQ(main_scripts().size(), after_check) << "a load start is ignored";
  on_main_page_load(app, "https://x.example/", true);
  ASSERT_EQ(main_scripts().size(), after_check + 1);
  EXPECT_EQ(main_scripts().back(), page_script("0.0.13"));
}

TEST_F(UpdatesTest, InstallingWithoutAReadyUpdateDoesNothing) {
  // With nothing ready, install neither restarts nor reports anything.
  install_update(app);
  EXPECT_EQ(shell.restarts(), 0);
}

TEST_F(UpdatesTest, AnInstallThatCantWriteReportsItAndRestartsIntoTheSameVersion) {
  offer("0.0.13");
  check();
  ASSERT_TRUE(ready_update_version(app));
  // Between the download and the install, the folder stopped being one the install rules made.
  std::filesystem::remove(program.parent_path() / INSTALL_MARKER);
  ::testing::internal::CaptureStderr();
  // Installability is checked again at install time, not only when downloading. The failure is
  // prefixed with the version being installed.
  install_update(app);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "[mirl] updates: install 0.0.13: Mirl can't update itself: " +
                      program.parent_path().string() +
                      " isn't a folder that Mirl was installed into\n");
  // The app restarts even though the install failed, and the ready package is dropped.
  EXPECT_EQ(shell.restarts(), 1);
  EXPECT_FALSE(ready_update_version(app)) << "the package is gone";
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The file is read in binary mode so archive bytes come back unchanged.
  return {std::istreambuf_iterator<char>(in), {}};
}

// A package that installs: the program folder of 0.0.13 as a gzip tar archive, `change` made
// to the folder first.
std::string installable_package(
    const std::function<void(const std::filesystem::path&)>& change = {}) {
  testing::TempDir stage;
  // A full install layout is staged first. Its program is then overwritten so an installed package
  // can be recognised by its text.
  const auto program = testing::installed_program(stage.path());
  std::ofstream(program) << "#!/bin/sh\necho 0.0.13\n";
  if (change) change(program.parent_path());
  const auto archive = stage.path() / "package.tar.gz";
  // `-C` archives the folder's contents at the archive root, not the folder itself.
  const std::string command =
      "tar -czf '" + archive.string() + "' -C '" + program.parent_path().string() + "' .";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  // The archive is read before `stage` goes out of scope and removes the temp folder.
  return file_text(archive);
}

TEST_F(UpdatesTest, ADownloadIsNeverInstalledOverAProgramThatReplacedTheOneItWasFetchedFor) {
  namespace fs = std::filesystem;
  const fs::path folder = program.parent_path();
  // This package installs cleanly, as the end of this test shows. Any refusal in the cases
  // therefore comes from the replaced program.
  const std::string package = installable_package();
  offer("0.0.13", package, testing::minisign(package, release_comment("0.0.13", UPDATE_PLATFORM)));
  const std::string newer = "#!/bin/sh\necho newer\n";
  struct Case {
    const char* what;
    std::function<void()> replace;
  };
  const Case cases[] = {
      {"a newer install swapped in a folder of its own",
       [&] {
         const auto next = testing::installed_program(dir.path() / "newer");
         std::ofstream(next) << newer;
         // The old folder is moved aside and a new folder is renamed into its path, so the path
         // stays the same while the directory is a different one.
         fs::rename(folder, dir.path() / "old-folder");
         fs::rename(next.parent_path(), folder);
         fs::remove_all(dir.path() / "old-folder");
       }},
      {"a package manager put a newer file in its place",
       [&] {
         // The new file is written beside the program and renamed over it. The folder stays, but
         // the program is a different file.
         std::ofstream(folder / "mirl_desktop.new") << newer;
         fs::permissions(folder / "mirl_desktop.new", fs::perms(0755));
         fs::rename(folder / "mirl_desktop.new", program);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rebuilds the prefix and checks again, because the previous case's install attempt
    // dropped the ready package.
    fs::remove_all(folder);
    testing::installed_program(dir.path() / "prefix");
    check();
    ASSERT_EQ(ready_update_version(app), "0.0.13");
    c.replace();
    ASSERT_EQ(file_text(program), newer);
    // Restarts accumulate across cases, so the expectation is relative to this count.
    const int restarts = shell.restarts();
    ::testing::internal::CaptureStderr();
    install_update(app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[mirl] updates: install 0.0.13: Mirl can't update itself: its program in " +
                  folder.string() + " was replaced since it started\n");
    EXPECT_EQ(shell.restarts(), restarts + 1) << "it restarts into what is there";
    EXPECT_FALSE(ready_update_version(app));
    EXPECT_EQ(file_text(program), newer) << "the newer program stays";
    // The marker is still there, so the refusal comes from the replaced program and not from a
    // missing marker.
    EXPECT_TRUE(fs::is_regular_file(folder / INSTALL_MARKER));
  }

  // Left as it was found, the folder takes the update.
  fs::remove_all(folder);
  // The folder is rebuilt untouched, and this time the install succeeds silently.
  testing::installed_program(dir.path() / "prefix");
  check();
  ::testing::internal::CaptureStderr();
  install_update(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(file_text(program), "#!/bin/sh\necho 0.0.13\n");
}

TEST_F(UpdatesTest, APackageLackingAFileTheProgramRunsWithIsReportedAndTheOldProgramRestarts) {
  namespace fs = std::filesystem;
  const fs::path folder = program.parent_path();
  const std::string package =
      installable_package([](const fs::path& next) { fs::remove(next / platform::KEEPER_NAME); });
  offer("0.0.13", package, testing::minisign(package, release_comment("0.0.13", UPDATE_PLATFORM)));
  check();
  ASSERT_EQ(ready_update_version(app), "0.0.13");
  ::testing::internal::CaptureStderr();
  install_update(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[mirl] updates: install 0.0.13: the package lacks " +
                std::string(platform::KEEPER_NAME) + "\n");
  EXPECT_EQ(shell.restarts(), 1) << "it restarts into what is there";
  EXPECT_FALSE(ready_update_version(app));
  // The program keeps the text the install layout wrote, showing that nothing from the package was
  // written.
  EXPECT_EQ(file_text(program), "#!/bin/sh\n") << "the old program stays";
  EXPECT_TRUE(fs::is_regular_file(folder / platform::KEEPER_NAME));
  EXPECT_TRUE(fs::is_regular_file(folder / INSTALL_MARKER));
}

}  // namespace
}  // namespace mirl
