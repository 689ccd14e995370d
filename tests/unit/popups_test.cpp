/*
 * Checks how new-window requests from the main window are routed. An about:blank request opens a
 * single recording window. A sized web request opens or replaces a sign-in window. Anything else
 * is handed to the shell as a link or refused. Each test drives on_main_new_window or
 * on_sign_in_window_load against a FakeShell attached to an App, then inspects the built window
 * spec, the shell's recorded calls and the links it opened.
 */
#include "desktop/popups.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/app.hpp"
#include "fake_shell.hpp"

namespace mirl {
namespace {

// The app is attached to the fake shell before the context points at it, so windows built through
// the context land in shell, where the tests look them up.
struct PopupsTest : ::testing::Test {
  testing::FakeShell shell;
  App app;
  MainWindowContext context;
  PopupsTest() {
    app.attach(shell);
    context = MainWindowContext{.app = &app,
                                .server = "http://homebox:3000",
                                .start_url = "http://homebox:3000",
                                .start_origin = "http://homebox:3000"};
  }
};

TEST_F(PopupsTest, BlankBecomesTheOneRecordingWindow) {
  auto label = on_main_new_window(context, {.url = "about:blank", .size = Size{300, 200}});
  EXPECT_EQ(label, "recording");
  auto window = shell.window("recording");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.title, "Recording");
  EXPECT_EQ(window->spec.opener, "main");
  EXPECT_EQ(window->spec.inner_size, (Size{300, 200}));
  EXPECT_TRUE(window->spec.always_on_top);
  EXPECT_TRUE(window->spec.skip_taskbar);
  EXPECT_FALSE(window->spec.minimizable);
  EXPECT_FALSE(window->spec.maximizable);
  // The recording window's filter accepts only the exact about:blank URL; a fragment or the
  // server's own page is refused.
  EXPECT_TRUE(window->spec.navigation_filter("about:blank"));
  EXPECT_FALSE(window->spec.navigation_filter("about:blank#x"));
  EXPECT_FALSE(window->spec.navigation_filter("https://homebox:3000/"));

  // A second blank request while the recording window exists gives no label, so at most one
  // recording window is open.
  EXPECT_EQ(on_main_new_window(context, {.url = "about:blank"}), std::nullopt);
}

TEST_F(PopupsTest, SizedWebPopupBecomesSignInAndReplacesAnOpenOne) {
  PopupRequest request{
      .url = "https://accounts.example/auth", .size = Size{500, 600}, .position = Point{10, 20}};
  EXPECT_EQ(on_main_new_window(context, request), "sign-in");
  request.url = "https://accounts.example/again";
  // Reopening with a new URL keeps the same label; the calls checked below show the old window was
  // destroyed exactly once and rebuilt with the new URL.
  EXPECT_EQ(on_main_new_window(context, request), "sign-in");
  auto window = shell.window("sign-in");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->spec.url, "https://accounts.example/again");
  EXPECT_EQ(window->spec.title, "Sign in");
  EXPECT_EQ(window->spec.position, (Point{10, 20}));
  auto calls = shell.calls();
  EXPECT_EQ(std::ranges::count(calls, std::string("destroy sign-in")), 1);
  // The sign-in filter lets http pages and about:blank through but refuses the javascript: and
  // file: schemes.
  EXPECT_TRUE(window->spec.navigation_filter("http://x/"));
  EXPECT_TRUE(window->spec.navigation_filter("about:blank"));
  EXPECT_FALSE(window->spec.navigation_filter("javascript:alert(1)"));
  EXPECT_FALSE(window->spec.navigation_filter("file:///etc/passwd"));
}

TEST_F(PopupsTest, OtherPopupsGoToTheOpenerOrAreRefused) {
  // An unsized web URL and a sized mailto: both go to the shell's link opener; the javascript: and
  // file: requests are dropped without being opened, as the opened_links check shows.
  EXPECT_EQ(on_main_new_window(context, {.url = "https://example.org/doc"}), std::nullopt);
  EXPECT_EQ(on_main_new_window(context, {.url = "mailto:x@example.org", .size = Size{1, 1}}),
            std::nullopt);
  EXPECT_EQ(on_main_new_window(context, {.url = "javascript:alert(1)", .size = Size{1, 1}}),
            std::nullopt);
  EXPECT_EQ(on_main_new_window(context, {.url = "file:///etc/passwd"}), std::nullopt);
  EXPECT_EQ(shell.opened_links(),
            (std::vector<std::string>{"https://example.org/doc", "mailto:x@example.org"}));
  EXPECT_FALSE(shell.has_window("sign-in"));
}

TEST_F(PopupsTest, BuildFailureRefuses) {
  // The failed build is logged to stderr with the window's role and the shell's message, and no
  // label is returned.
  shell.fail_next_build("no room");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(on_main_new_window(context, {.url = "about:blank"}), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[mirl] recording window: no room\n");
}

TEST_F(PopupsTest, SignInWindowGoesAfterTheServersPageLoads) {
  ASSERT_TRUE(shell.build_window({.label = "sign-in"}));
  // None of these three loads may close the window: the first has its last argument false, the
  // second is another host and the third another port than start_origin.
  on_sign_in_window_load(app, context.start_origin, "sign-in", "http://homebox:3000/done", false);
  on_sign_in_window_load(app, context.start_origin, "sign-in", "https://accounts.example/", true);
  on_sign_in_window_load(app, context.start_origin, "sign-in", "http://homebox:3001/", true);
  // Sleeping past any delayed close and then running posted work shows that none of the three
  // scheduled a close.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  shell.run_posted();
  EXPECT_TRUE(shell.has_window("sign-in"));

  // A load on the start origin with the flag true closes the window; the loop polls up to 400
  // times 10 ms, running posted main-thread work each time, until the window is gone.
  on_sign_in_window_load(app, context.start_origin, "sign-in", "http://homebox:3000/done", true);
  for (int i = 0; i < 400 && shell.has_window("sign-in"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shell.run_posted();
  }
  EXPECT_FALSE(shell.has_window("sign-in"));
}

}  // namespace
}  // namespace mirl
