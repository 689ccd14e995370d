/*
 * Checks LineSplitter, which takes a child's output in blocks of any size and returns complete
 * lines, holding the unfinished tail between feed calls until finish hands it over. Lines lose
 * their line feed and one trailing CR. They are cut to a byte limit without splitting a character,
 * and bad UTF-8 is replaced, with repaired set on each such line.
 */
#include "services/child_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirl {
namespace {

constexpr std::size_t LIMIT = 16;

// Feeds the bytes in blocks of the given size; every line, the last one included.
std::vector<ChildLine> split(std::string_view bytes, std::size_t block = 3) {
  // A limit of 16 in place of the default keeps the cut cases short.
  LineSplitter splitter(LIMIT);
  std::vector<ChildLine> lines;
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    for (auto& line : splitter.feed(bytes.substr(at, block))) lines.push_back(std::move(line));
  }
  // finish returns the unterminated tail, if any; without it a last line lacking a line feed would
  // be lost.
  if (auto last = splitter.finish()) lines.push_back(std::move(*last));
  return lines;
}

ChildLine ok(std::string text) { return {.text = std::move(text)}; }
ChildLine fixed(std::string text) { return {.text = std::move(text), .repaired = true}; }

TEST(ChildLines, SplitCutAndRepairedAsTheRulesSay) {
  const std::string a16(16, 'a');
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<ChildLine> lines;
  };
  // Worked cut: 15 'a' leave one byte under the limit, too few for the two-byte character that
  // follows, so it is dropped whole; with 14 'a' it fits exactly. In the repair case each bad byte
  // becomes a three-byte replacement, giving 5, 8, 11 and 14 bytes; a fifth would reach 17, so
  // four are kept.
  const std::vector<Case> cases = {
      {"line feeds, CR LF, empty lines",
       "listening\r\n\nnext\r\r\n",
       {ok("listening"), ok(""), ok("next\r")}},
      {"a last line without a line feed, its CR removed",
       "one\nhalf done\r",
       {ok("one"), ok("half done")}},
      {"nothing after the last line feed", "one\n", {ok("one")}},
      {"a long line is cut, the next arrives", a16 + "bcdef\nnext\n", {ok(a16), ok("next")}},
      {"exactly the limit", a16 + "\r\n", {ok(a16)}},
      {"a cut inside a character drops its first bytes",
       std::string(15, 'a') + "\xC3\xA9tail\n",
       {ok(std::string(15, 'a'))}},
      {"a whole character at the cut stays",
       std::string(14, 'a') + "\xC3\xA9tail\n",
       {ok(std::string(14, 'a') + "\xC3\xA9")}},
      {"a long last line without a line feed", a16 + "more", {ok(a16)}},
      {"bad bytes become U+FFFD, later lines are untouched",
       "\xC3(\nok \xE2\x82\xAC\nx\xFFy\n",
       {fixed("\xEF\xBF\xBD("), ok("ok \xE2\x82\xAC"), fixed("x\xEF\xBF\xBDy")}},
      {"a surrogate and an overlong form",
       "\xED\xA0\x80|\xC0\xAF\n",
       {fixed("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD")}},
      {"a repaired line is cut back to the limit at a character",
       "ab" + std::string(14, '\xFF') + "\n",
       {fixed("ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")}},
  };
  for (const Case& c : cases) {
    // Blocks of 1, 3 and the whole input split lines and characters across feeds in different
    // places, and each must give the same lines.
    for (std::size_t block : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      EXPECT_EQ(split(c.bytes, block), c.lines) << c.what << ", blocks of " << block;
    }
  }
}

// A progress bar drawn with CR never ends its line: what is held stays at the limit
// however much arrives, and the line after it comes through.
TEST(ChildLines, AnEndlessLineHoldsNoMoreThanTheLimit) {
  LineSplitter splitter;
  std::string block;
  for (int i = 0; block.size() < 8192; ++i)
    block += "\rdownloading " + std::to_string(i % 100) + "%";
  std::size_t most_held = 0;
  for (int i = 0; i < 4096; ++i) {  // 32 MiB
    EXPECT_TRUE(splitter.feed(block).empty());
    most_held = std::max(most_held, splitter.held());
  }
  // What is held reaches the limit and stops there, although 32 MiB arrive with no line feed.
  EXPECT_EQ(most_held, CHILD_LINE_LIMIT);
  auto lines = splitter.feed("\nlistening\n");
  ASSERT_EQ(lines.size(), 2u);
  // Only the line's first CHILD_LINE_LIMIT bytes survive; the bytes after them, up to the line
  // feed, are discarded rather than starting a new line.
  EXPECT_EQ(lines[0].text, (block + block + block).substr(0, CHILD_LINE_LIMIT));
  EXPECT_EQ(lines[1], ok("listening"));
  EXPECT_EQ(splitter.held(), 0u);
  // Nothing is held after the last line feed, so finish has no last line to give.
  EXPECT_FALSE(splitter.finish());
}

}  // namespace
}  // namespace mirl
