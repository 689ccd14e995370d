#include "desktop/actions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/updates.hpp"
#include "fake_shell.hpp"
#include "link/server.hpp"
#include "net/url_parts.hpp"
#include "runtime/runtime.hpp"
#include "services/call_state.hpp"
#include "temp_dir.hpp"
#include "update_fixture.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;

// Builds a JSON array of count entries with slug prefix+i and name "W "+i. For example,
// workspace_list(2) dumps as [{"name":"W 0","slug":"w0"},{"name":"W 1","slug":"w1"}]; nlohmann's
// default object type sorts its keys.
std::string workspace_list(int count, std::string_view prefix = "w") {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back(
        {{"slug", std::string(prefix) + std::to_string(i)}, {"name", "W " + std::to_string(i)}});
  }
  return list.dump();
}

// Percent-encodes everything but unreserved characters, as a page's encodeURIComponent does.
std::string encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // c is an unsigned char, so bytes above 127 are valid arguments to isalnum; in the default C
    // locale they are not alphanumeric and get percent-encoded.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buffer[4];
      // Each byte becomes %XX in uppercase hex: a space gives %20, and each byte of a multibyte
      // character is encoded on its own.
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

struct ActionsTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  App app;
  MainWindowContext context;
  runtime::Runtime runtime{1, 1};

  ActionsTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    app.manage(std::make_shared<Server>());
    app.manage(std::make_shared<Call>());
    // Every test starts on a local server that isn't the cloud, so cloud-only actions are refused
    // until a test calls show_server with CLOUD_ADDRESS.
    show_server("http://homebox:3000");
  }
  // Rebuilds the whole context instead of changing only the server, so start_url, start_origin and
  // shows_cloud always agree with the server; this computer is never shown.
  void show_server(std::string server) {
    context = MainWindowContext{.app = &app,
                                .server = server,
                                .start_url = server,
                                .start_origin = server,
                                .shows_cloud = shows_cloud(server),
                                .shows_this_computer = false};
  }
  // A fatal assertion inside a helper returns only from the helper, and the test goes on after a
  // failed save.
  void write(const Config& config) { ASSERT_TRUE(save_config(app, config)); }
  std::string file() {
    std::ifstream in(*config_path(app));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every save replaces the file through a rename, so a save shows as a new inode.
  ino_t file_identity() {
    struct stat info {};
    ::stat(config_path(app)->c_str(), &info);
    return info.st_ino;
  }
};

// proceeds means the main window loads the address, and opened means the shell's opener got it.
// The same origin as the server proceeds, with the host compared case-insensitively. Another port
// or scheme is opened outside. about:, blob: and data: proceed, https sign-in hosts proceed, other
// web and mail addresses are opened, and everything else is neither.
TEST_F(ActionsTest, NavigationDecisions) {
  struct Case {
    std::string url;
    bool proceeds;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"http://homebox:3000/chats/1?x=y", true, false},
      {"http://HOMEBOX:3000/", true, false},
      {"http://homebox:3001/", false, true},
      {"https://homebox:3000/", false, true},
      {"about:blank", true, false},
      {"blob:http://homebox:3000/3f2a", true, false},
      {"data:text/plain,hi", true, false},
      {"https://accounts.google.com/o/oauth2", true, false},
      {"https://accounts.google.co.uk/", true, false},
      {"https://ACCOUNTS.Google.DE/", true, false},
      {"http://accounts.google.com/", false, true},
      {"https://example.org/page", false, true},
      {"mailto:someone@example.org", false, true},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"ftp://homebox/", false, false},
      {"mirl-desktop://onboarded", false, false},
      {"not a url", false, false},
      {"http://homebox:3000:1/", false, false},
  };
  for (const Case& c : cases) {
    auto before = shell.opened_links().size();
    // Counting opened links before and after each case ties every outside open to exactly that
    // address.
    EXPECT_EQ(on_main_navigation(context, c.url), c.proceeds) << c.url;
    EXPECT_EQ(shell.opened_links().size(), before + (c.opened ? 1 : 0)) << c.url;
  }
  // The first outside open in table order is the port-3001 case, and it reaches the opener exactly
  // as given.
  EXPECT_EQ(shell.opened_links().front(), "http://homebox:3001/");
}

TEST_F(ActionsTest, AnInternationalServerKeepsItsOwnPagesInAnyWriting) {
  // The server is set in its xn-- form. The raw UTF-8, percent-encoded and uppercase spellings of
  // the same host below must all count as the server, and the explicit port 443 must match the
  // implied one.
  show_server("https://xn--53h.example");
  for (const std::string url : {"https://xn--53h.example/chats", "https://\xE2\x98\x95.example/",
                                "https://%E2%98%95.EXAMPLE:443/x", "https://XN--53H.example/"}) {
    EXPECT_TRUE(on_main_navigation(context, url)) << url;
  }
  // Only the port differs here, so the origin check still compares ports after the host has been
  // normalised.
  EXPECT_FALSE(on_main_navigation(context, "https://xn--53h.example:8443/"));
  EXPECT_EQ(shell.opened_links(), std::vector<std::string>{"https://xn--53h.example:8443/"});
}

// A host fits only if it starts exactly with an allowed accounts name and ends right after com, a
// two-letter lowercase country code, or co./com. followed by one. The uppercase DE fails here
// although the navigation case with .DE proceeds, so the host reaches this check already
// lowercased on that path.
TEST(SignInHosts, CountrySuffixRule) {
  struct Case {
    std::string_view host;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"accounts.google.com", true},    {"accounts.youtube.com", true},
      {"accounts.google.de", true},     {"accounts.google.co.uk", true},
      {"accounts.google.com.br", true}, {"accounts.google.co.uk.xy", false},
      {"accounts.google.", false},      {"accounts.google.d3", false},
      {"accounts.google.info", false},  {"accounts.google.c", false},
      {"accounts.google.DE", false},    {"accounts.google.co.", false},
      {"xaccounts.google.com", false},  {"accounts.google.com.evil.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_sign_in_host(c.host), c.fits) << c.host;
}

TEST_F(ActionsTest, UpdateInstallsOnTheMainThreadOnlyWhenAnUpdateIsReady) {
  EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://update"));
  // Running the posted work with no ready update installs nothing and asks for no restart.
  shell.run_posted();
  EXPECT_EQ(shell.restarts(), 0) << "nothing is ready";

  // Putting an update into the ready slot is what arms the action; the package is the signed
  // fixture, so it has passed its check.
  app.state<Updates>().ready.set(
      ReadyUpdate{.version = "0.0.13", .package = testing::verified_fixture_package()});
  EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://update"));
  EXPECT_EQ(shell.restarts(), 0) << "the install waits for the main thread";
  ::testing::internal::CaptureStderr();
  shell.run_posted();
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The tests run from the build tree, which no update may replace: the same version again.
  EXPECT_TRUE(said.starts_with("[mirl] updates: install 0.0.13: ")) << said;
  // A restart is requested once the posted install has run, whatever it printed, and the ready
  // slot is emptied so the same update isn't installed twice.
  EXPECT_EQ(shell.restarts(), 1);
  EXPECT_FALSE(app.state<Updates>().ready.get());
}

TEST_F(ActionsTest, OnboardedIsWrittenOnce) {
  // Action words are compared as written.
  EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://Onboarded"));
  EXPECT_FALSE(load_config(app).onboarded);
  // The action is cancelled as navigation, yet the flag is saved.
  EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://onboarded"));
  EXPECT_TRUE(load_config(app).onboarded);
  // An unchanged inode shows that the repeated action did no rename, so nothing was written.
  auto before = file_identity();
  on_main_navigation(context, "mirl-desktop://onboarded");
  EXPECT_EQ(file_identity(), before);
}

TEST_F(ActionsTest, OpenAcceptsOnlyWebAndMailLinks) {
  struct Case {
    std::string query;
    std::optional<std::string> opened;
  };
  const std::vector<Case> cases = {
      // The opener gets the URL as the parser writes it back, never the text as sent.
      {"url=" + encode("https://example.org/a b?c=d"), "https://example.org/a%20b?c=d"},
      {"url=" + encode("mailto:x@example.org"), "mailto:x@example.org"},
      {"url=" + encode("MAILTO:x@example.org?subject=a \"b\"\r\nc"),
       "mailto:x@example.org?subject=a%20%22b%22c"},
      {"url=" + encode("http://example.com/ --new-window file:///etc/passwd"),
       "http://example.com/%20--new-window%20file:///etc/passwd"},
      {"url=" + encode("http://example.com/\nx'y`z<w>"), "http://example.com/x'y%60z%3Cw%3E"},
      {"url=" + encode("HTTPS://Example.ORG:443/a/../b?q=\"1\"#f g"),
       "https://example.org/b?q=%221%22#f%20g"},
      {"url=" + encode("https://\xE2\x98\x95.example/"), "https://xn--53h.example/"},
      // What the address check refuses is still an absolute URL.
      {"url=" + encode("http:example.com"), "http://example.com/"},
      {"url=" + encode(" \t https://example.org "), "https://example.org/"},
      {"url=" + encode("javascript:alert(1)"), std::nullopt},
      {"url=" + encode("file:///etc/passwd"), std::nullopt},
      {"url=" + encode("ftp://example.org/"), std::nullopt},
      {"url=" + encode("example.org"), std::nullopt},
      {"url=" + encode("/relative"), std::nullopt},
      {"url=" + encode("http://"), std::nullopt},
      {"url=" + encode("http://exa mple.org/"), std::nullopt},
      {"other=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto before = shell.opened_links();
    // Every open action cancels the navigation, whether or not it opened anything.
    EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://open?" + c.query));
    auto after = shell.opened_links();
    if (c.opened) {
      ASSERT_EQ(after.size(), before.size() + 1) << c.query;
      // The opener gets the re-serialised URL. CR, LF and tab are removed, spaces, quotes and
      // angle brackets are escaped, the scheme and host are lowercased, the default port is
      // dropped and dot segments are resolved.
      EXPECT_EQ(after.back(), *c.opened);
    } else {
      EXPECT_EQ(after.size(), before.size()) << c.query;
    }
  }
}

TEST_F(ActionsTest, WorkspacesAreKeptOnlyFromTheCloudFirstFiftyThenFit) {
  // Sixty entries, ten more than the fifty that are looked at.
  std::string list = workspace_list(60);
  on_main_navigation(context, "mirl-desktop://workspaces?list=" + encode(list));
  EXPECT_TRUE(load_config(app).cloud_workspaces.empty());  // not the cloud

  show_server(std::string(CLOUD_ADDRESS));
  on_main_navigation(context, "mirl-desktop://workspaces?list=" + encode(list));
  auto kept = load_config(app).cloud_workspaces;
  // Only the first fifty of the sixty are kept, in their order: w0 to w49.
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().slug, "w0");
  EXPECT_EQ(kept.back().slug, "w49");

  // Ten unfit among the first fifty: forty remain although later ones would fit.
  nlohmann::json mixed = nlohmann::json::parse(list);
  // Sixty-five-byte slugs are over the limit. The cut to fifty comes before the fit check, so w0
  // to w9 are dropped from w0 to w49 and w10 leads the forty that remain.
  for (int i = 0; i < 10; ++i) mixed[i]["slug"] = std::string(65, 'x');
  on_main_navigation(context, "mirl-desktop://workspaces?list=" + encode(mixed.dump()));
  kept = load_config(app).cloud_workspaces;
  ASSERT_EQ(kept.size(), 40u);
  EXPECT_EQ(kept.front().slug, "w10");

  // The same list again writes nothing.
  auto before = file_identity();
  on_main_navigation(context, "mirl-desktop://workspaces?list=" + encode(mixed.dump()));
  EXPECT_EQ(file_identity(), before);
}

// Each query breaks the list in one way: text that isn't JSON, an object instead of an array, a
// missing name, a wrong type, a nested array, trailing text, invalid UTF-8, 200000 open brackets,
// or no list at all. The stored list must survive every one of them.
TEST_F(ActionsTest, BadWorkspaceListsAreDroppedSilently) {
  show_server(std::string(CLOUD_ADDRESS));
  Config config;
  config.cloud_workspaces = {{"keep", "Keep"}};
  write(config);
  const std::vector<std::string> queries = {
      "list=" + encode("not json"),
      "list=" + encode(R"({"slug":"a","name":"A"})"),
      "list=" + encode(R"([{"slug":"a"}])"),
      "list=" + encode(R"([{"slug":1,"name":"A"}])"),
      "list=" + encode(R"([[{"slug":"a","name":"A"}]])"),
      "list=" + encode(R"([{"slug":"a","name":"A"}] trailing)"),
      "list=%FF%FE",
      "list=" + std::string(200000, '['),
      "nolist=1",
  };
  for (const auto& query : queries) {
    EXPECT_FALSE(on_main_navigation(context, "mirl-desktop://workspaces?" + query));
    // The message is cut to 40 characters, so the 200000-byte query doesn't flood the failure
    // output.
    EXPECT_EQ(load_config(app).cloud_workspaces, config.cloud_workspaces) << query.substr(0, 40);
  }
}

// Slugs of 1 to 64 characters pass and names of up to 80 pass. The "wide" name is 81 bytes but 80
// characters, because é takes two bytes, so name length is counted in characters.
TEST(Workspaces, UnfitEntriesAreDropped) {
  std::vector<CloudWorkspace> list = {
      {"", "empty slug"},
      {std::string(64, 's'), "64-byte slug"},
      {std::string(65, 's'), "65-byte slug"},
      {"ok", std::string(80, 'n')},
      {"long", std::string(81, 'n')},
      {"wide", std::string(40, 'x') + std::string("\xC3\xA9") + std::string(39, 'x')},
  };
  drop_unfit_workspaces(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "64-byte slug");
  EXPECT_EQ(list[1].slug, "ok");
  EXPECT_EQ(list[2].slug, "wide");
}

TEST(Query, FormDecodingFirstPairWins) {
  // Decoding rules: the first of repeated keys wins, both + and %20 become a space, a key without
  // = has an empty value, an empty key is allowed, malformed escapes stay literal, a byte that
  // isn't valid UTF-8 becomes the replacement character, and a missing key reads as empty.
  auto pairs = net::query_pairs("a=1&a=2&b=x+y%20z&c&=v&d=%ZZ%4&e=%C3%A9&f=%FF");
  EXPECT_EQ(query_value(pairs, "a"), "1");
  EXPECT_EQ(query_value(pairs, "b"), "x y z");
  EXPECT_EQ(query_value(pairs, "c"), "");
  EXPECT_EQ(query_value(pairs, ""), "v");
  EXPECT_EQ(query_value(pairs, "d"), "%ZZ%4");
  EXPECT_EQ(query_value(pairs, "e"), "\xC3\xA9");
  EXPECT_EQ(query_value(pairs, "f"), "\xEF\xBF\xBD");
  EXPECT_EQ(query_value(pairs, "missing"), "");
  // Only a key spelled exactly cancel counts, in any position; its value doesn't matter.
  EXPECT_TRUE(has_cancel_param(net::query_pairs("x=1&cancel")));
  EXPECT_FALSE(has_cancel_param(net::query_pairs("Cancel=1")));
}

TEST_F(ActionsTest, BringInCancelDropsThePendingMoveOnlyOnTheCloud) {
  Config config;
  config.moving = "acme";
  write(config);
  { std::ofstream(*move_file_path(app)) << "{}"; }
  // On a server that isn't the cloud, the cancel leaves the pending move and its file alone.
  on_main_navigation(context, "mirl-desktop://bring-in?cancel");
  EXPECT_EQ(load_config(app).moving, "acme");

  show_server(std::string(CLOUD_ADDRESS));
  // On the cloud, the same cancel clears the move from the config and deletes the move file.
  on_main_navigation(context, "mirl-desktop://bring-in?cancel");
  EXPECT_FALSE(load_config(app).moving);
  EXPECT_FALSE(std::filesystem::exists(*move_file_path(app)));
  EXPECT_TRUE(shell.window("main") == std::nullopt);  // no page event without a window
}

TEST_F(ActionsTest, SwitchRemembersTheWorkspaceToOpen) {
  Config config;
  config.cloud_workspaces = {{"acme", "Acme"}};
  write(config);
  std::string cloud(CLOUD_ADDRESS);
  // A workspace that isn't in the stored cloud list is not remembered.
  on_main_navigation(context, "mirl-desktop://place?to=" + encode(cloud) + "&workspace=other");
  EXPECT_FALSE(load_config(app).open_workspace);
  on_main_navigation(context, "mirl-desktop://place?to=" + encode(cloud) + "&workspace=acme");
  EXPECT_EQ(load_config(app).open_workspace, "acme");
  // Another place with a workspace: nothing to remember.
  on_main_navigation(context, "mirl-desktop://place?to=this-computer&workspace=zed&workspace=acme");
  EXPECT_EQ(load_config(app).open_workspace, "acme");
}

TEST_F(ActionsTest, EveryActionIsCancelled) {
  // A call records already: record only shows its notice, and asks no server.
  app.state<Call>().recording.set(Recording{});
  for (std::string url :
       {"mirl-desktop://record", "mirl-desktop://record?meeting=m1", "mirl-desktop://lend",
        "mirl-desktop://lend-screen?bot=b7", "mirl-desktop://move?workspace=w",
        "mirl-desktop://signin", "mirl-desktop://update", "mirl-desktop://chime?on=1",
        "mirl-desktop://chime?on=true", "mirl-desktop:", "mirl-desktop://",
        "mirl-desktop://place?to=this-computer", "MIRL-DESKTOP://onboarded?x=%C0%80"}) {
    // No action ever lets the main window load. That includes an empty action, a bare scheme, and
    // an uppercase scheme with an overlong UTF-8 escape.
    EXPECT_FALSE(on_main_navigation(context, url)) << url;
  }
  EXPECT_TRUE(shell.opened_links().empty());
  // Only the address with a meeting started a recording.
  for (int i = 0; i < 500 && shell.notifications().empty(); ++i) std::this_thread::sleep_for(10ms);
  runtime.shutdown();
  EXPECT_EQ(shell.notifications(),
            (std::vector<std::pair<std::string, std::string>>{
                {"Mirl couldn't start recording",
                 "A call is already recording on this computer. Stop it first."}}));
}

TEST(Chime, SameCueIsSpacedByMoreThanASecond) {
  auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // Trace: the first true cue plays. At 1199 ms the same kind is refused, but the other kind is
  // tracked on its own. At 1300 ms it plays again. At 2000 ms it is refused, only 700 ms later. At
  // 2500 ms, 1200 ms after the last one that played, it plays. A refused cue doesn't restart the
  // wait.
  EXPECT_TRUE(cue_wanted(true, start));
  EXPECT_FALSE(cue_wanted(true, start + 1199ms));
  EXPECT_TRUE(cue_wanted(false, start + 1199ms));  // the other kind
  EXPECT_TRUE(cue_wanted(true, start + 1300ms));
  EXPECT_FALSE(cue_wanted(true, start + 2000ms));
  EXPECT_TRUE(cue_wanted(true, start + 2500ms));
}

TEST_F(ActionsTest, PageEventsReachOnlyAnExistingMainWindow) {
  // With no main window the error event is dropped. After the window is built, only the later
  // event arrives, as one dispatchEvent script with its detail written as JSON.
  dispatch_page_event(app, "mirl-desktop-error", "it's \"bad\"");
  shell.run_posted();
  ASSERT_TRUE(shell.build_window({.label = "main"}));
  dispatch_page_event(app, "mirl-desktop-lent", {{"cancelled", true}});
  shell.run_posted();
  EXPECT_EQ(shell.window("main")->scripts,
            std::vector<std::string>{
                "window.dispatchEvent(new CustomEvent(\"mirl-desktop-lent\", { detail: "
                "{\"cancelled\":true} }))"});
}

}  // namespace
}  // namespace mirl
