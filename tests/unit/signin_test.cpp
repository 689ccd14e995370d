#include "link/signin.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/commands.hpp"
#include "fake_shell.hpp"
#include "link/server.hpp"
#include "temp_dir.hpp"

namespace mirl {
namespace {

// No runtime is attached here; everything these tests need runs on the test thread or through the
// shell's posted queue.
struct SignInTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  App app;

  SignInTest() {
    app.attach(shell);
    register_startup_states(app);
    // The Server state is added by hand so that current can be set before any test runs.
    app.manage(std::make_shared<Server>());
    set_current("https://homebox.example");
  }
  void set_current(std::optional<std::string> server) { app.state<Server>().current.set(server); }
  // An empty list means there is no window main after the posted work has run.
  std::vector<std::string> main_navigations() {
    shell.run_posted();
    auto main = shell.window("main");
    return main ? main->navigations : std::vector<std::string>{};
  }
  // Calls the handler the way a command from a window would. The outer optional is empty if the
  // handler didn't answer before invoke_handler returned; known is false for an unregistered
  // command name.
  std::optional<std::expected<nlohmann::json, std::string>> invoke(nlohmann::json args) {
    std::optional<std::expected<nlohmann::json, std::string>> reply;
    bool known = invoke_handler(app, CommandCall{.name = "open_sign_in_link",
                                                 .args = std::move(args),
                                                 .reply = [&](auto answer) { reply = answer; }});
    EXPECT_TRUE(known);
    return reply;
  }
};

// A sign-in code is 1 to 128 characters of ASCII letters, digits, '-' and '_'. Dots, blanks,
// slashes, non-ASCII bytes, percent escapes and NULs are refused.
TEST(SignInCode, LettersDigitsDashAndUnderscoreUpTo128) {
  EXPECT_TRUE(is_sign_in_code("abc_DEF-123"));
  EXPECT_TRUE(is_sign_in_code("a"));
  EXPECT_TRUE(is_sign_in_code(std::string(128, '9')));
  for (std::string bad :
       {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a b"),
        std::string("a/b"), std::string("\xc3\xa9"), std::string("a%41"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_sign_in_code(bad)) << bad;
  }
}

TEST(SignInCallback, TheRequestCheck) {
  const std::string state = "0123456789abcdef0123456789abcdef";
  const std::string base = "http://h:1";
  auto check = [&](std::string request) { return accepted_callback(request, state, base); };
  EXPECT_EQ(check("GET /signin?code=c1&state=" + state + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            "http://h:1/api/auth/desktop?code=c1");
  // No line feed: the whole text is the first line; no blank: the rest of it is the target.
  EXPECT_EQ(check("GET /signin?code=c2&state=" + state), "http://h:1/api/auth/desktop?code=c2");
  // The carriage return before the line feed doesn't end up in the state, so this request still
  // matches.
  EXPECT_EQ(check("GET /signin?code=c&state=" + state + "\r\nnext"),
            "http://h:1/api/auth/desktop?code=c");
  // The path as the URL Standard reads it.
  EXPECT_EQ(check("GET /a/../signin?code=c&state=" + state + " HTTP/1.1"),
            "http://h:1/api/auth/desktop?code=c");
  // The path is case-sensitive, a second blank before the target is refused, and any extra text
  // after the state (even an escaped blank) makes it a different state.
  EXPECT_FALSE(check("GET /SIGNIN?code=c&state=" + state + " HTTP/1.1"));
  EXPECT_FALSE(check("GET  /signin?code=c&state=" + state + " HTTP/1.1"));
  EXPECT_FALSE(check("GET /signin?code=c&state=" + state + "%20 HTTP/1.1"));
  EXPECT_FALSE(check("GET /signin?code=c&state= HTTP/1.1"));
  EXPECT_FALSE(check(""));
  EXPECT_FALSE(check("GET"));
}

// The page is one line of HTML; each listed fragment must appear somewhere in it.
TEST(SignInPage, SaysTheUserIsSignedIn) {
  std::string_view page = sign_in_success_page();
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_EQ(page.find('\n'), std::string_view::npos);
  for (std::string_view part :
       {"<meta charset=\"utf-8\">", "content=\"width=device-width\"",
        "<title>Signed in to Mirl</title>", "color-scheme:light dark",
        "font:15px/1.5 -apple-system,system-ui,sans-serif", "min-height:90vh", "margin:0 16px",
        "max-width:360px", "<h1>You're signed in</h1>",
        "<p>Go back to the Mirl app. You can close this tab.</p>"}) {
    EXPECT_NE(page.find(part), std::string_view::npos) << part;
  }
}

// finish_sign_in_task works at once: no posted tasks are run before checking. It builds or shows
// window main and navigates it to the address.
TEST_F(SignInTest, FinishShowsWindowMainAndSendsItToTheCode) {
  finish_sign_in_task(app, "https://homebox.example/api/auth/desktop?code=abc_DEF-123");
  auto main = shell.window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->navigations,
            std::vector<std::string>{"https://homebox.example/api/auth/desktop?code=abc_DEF-123"});

  // An existing, hidden window main is shown again and sent on.
  ASSERT_TRUE(shell.hide_window("main"));
  finish_sign_in_task(app, "https://homebox.example/api/auth/desktop?code=second");
  main = shell.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->navigations.back(), "https://homebox.example/api/auth/desktop?code=second");

  // An address that does not parse goes nowhere.
  finish_sign_in_task(app, "not an address");
  EXPECT_EQ(shell.window("main")->navigations.size(), 2u);
}

// Without a current server there is no address for window main, so none is built.
TEST_F(SignInTest, FinishWithoutAServerHasNoWindowToSend) {
  set_current(std::nullopt);
  finish_sign_in_task(app, "https://homebox.example/api/auth/desktop?code=c");
  EXPECT_FALSE(shell.window("main"));
}

// A link is accepted only as https on the current host and port with the exact path
// /api/auth/verify; query and fragment are kept. Host case and the default port don't matter, and
// blanks around the link are trimmed. Text with no scheme, or only blanks, isn't a link at all.
TEST_F(SignInTest, SignInLinksMustBelongToTheCurrentServer) {
  const std::string refused = "That isn't a sign-in link for https://homebox.example";
  struct Case {
    std::string link;
    std::optional<std::string> failure;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"https://homebox.example/api/auth/verify?token=t1#frag", std::nullopt},
      {"  https://homebox.example/api/auth/verify?token=t2\n", std::nullopt},
      {"\xc2\xa0https://homebox.example/api/auth/verify?token=t3\xe2\x80\x83", std::nullopt},
      {"https://HOMEBOX.example:443/api/auth/verify", std::nullopt},
      {"https://homebox.example/api/auth/verify/", refused},
      {"https://homebox.example/api/auth/verify2?token=t", refused},
      {"https://homebox.example/API/auth/verify", refused},
      {"http://homebox.example/api/auth/verify?token=t", refused},
      {"https://homebox.example:8443/api/auth/verify?token=t", refused},
      {"https://other.example/api/auth/verify?token=t", refused},
      {"mirl-desktop://homebox.example/api/auth/verify", refused},
      {"homebox.example/api/auth/verify", "That isn't a link"},
      {"", "That isn't a link"},
      {"   ", "That isn't a link"},
  };
  for (const Case& c : cases) {
    auto reply = open_sign_in_link(app, c.link);
    if (c.failure) {
      EXPECT_EQ(reply, std::unexpected(*c.failure)) << c.link;
    } else {
      EXPECT_EQ(reply, nlohmann::json(nullptr)) << c.link;
    }
  }
  // Nothing touches a window until the main thread runs the work.
  EXPECT_FALSE(shell.window("main"));
  EXPECT_EQ(main_navigations(), (std::vector<std::string>{
                                    "https://homebox.example/api/auth/verify?token=t1#frag",
                                    "https://homebox.example/api/auth/verify?token=t2",
                                    "https://homebox.example/api/auth/verify?token=t3",
                                    "https://homebox.example/api/auth/verify",
                                }));
}

// With no current server every link is refused before its address is looked at.
TEST_F(SignInTest, SignInLinksNeedAServer) {
  set_current(std::nullopt);
  EXPECT_EQ(open_sign_in_link(app, "https://homebox.example/api/auth/verify"),
            std::unexpected(std::string("Connect to a server first")));
}

// The command answers inside invoke_handler, and argument errors name the command and the key.
TEST_F(SignInTest, TheCommandReadsItsLinkAndAnswersAtOnce) {
  EXPECT_EQ(invoke({{"link", "https://homebox.example/api/auth/verify?t=1"}}),
            nlohmann::json(nullptr));
  EXPECT_EQ(invoke({{"link", "https://elsewhere.example/api/auth/verify"}}),
            std::unexpected(std::string("That isn't a sign-in link for https://homebox.example")));
  EXPECT_EQ(invoke(nlohmann::json::object()),
            std::unexpected(std::string("invalid args `link` for command `open_sign_in_link`: "
                                        "command open_sign_in_link missing required key link")));
  // A non-string link must give an answer, and that answer must be an error; only the prefix of
  // its message is checked.
  auto wrong = invoke({{"link", 5}});
  ASSERT_TRUE(wrong && !*wrong);
  EXPECT_TRUE(wrong->error().starts_with("invalid args `link` for command `open_sign_in_link`: "));
  // Only the one accepted link reaches window main.
  EXPECT_EQ(main_navigations(),
            std::vector<std::string>{"https://homebox.example/api/auth/verify?t=1"});
}

}  // namespace
}  // namespace mirl
