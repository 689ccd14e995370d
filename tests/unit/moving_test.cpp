/*
 * Checks the move helpers: the error text taken from a server reply, the HTTP client's overall
 * time limit, and write_move_file's replacement of the whole file. reply builds an HttpReply from
 * a status and raw body bytes.
 */
#include "services/moving.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "temp_dir.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;

net::HttpReply reply(int status, std::string_view body) {
  return net::HttpReply{.status = status, .body = {body.begin(), body.end()}};
}

// Only an object whose "error" is a string supplies the text. HTML, a number, an array or an empty
// body fall back to the status code and its reason phrase, and an unknown code such as 599 gets
// "<unknown status code>".
TEST(MoveReplies, ErrorTextIsTheJsonErrorElseTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {401, R"({"error":"Sign in to move"})", "Sign in to move"},
      {500, "<html><body>Oops</body></html>", "Mirl answered 500 Internal Server Error"},
      {503, R"({"error":42})", "Mirl answered 503 Service Unavailable"},
      {404, R"(["error"])", "Mirl answered 404 Not Found"},
      {400, "", "Mirl answered 400 Bad Request"},
      {599, "{}", "Mirl answered 599 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(response_error_text(reply(c.status, c.body)), c.expected);
}

TEST(MoveReplies, ClientHasTheMoveLimit) {
  // 600000 ms is a ten-minute cap on the whole request.
  EXPECT_EQ(move_http_client().total_limit(), std::chrono::milliseconds(600'000));
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MoveFile, ReplacedWholeWithNothingLeftBeside) {
  testing::TempDir dir;
  fs::path file = dir.path() / "move.json";
  // The explicit length of 18 keeps the embedded NUL and the bytes after it, so the file must
  // round-trip arbitrary bytes.
  const std::string first("not json \0 at all\xff", 18);
  ASSERT_TRUE(write_move_file(file, first));
  EXPECT_EQ(read(file), first);
  ASSERT_TRUE(write_move_file(file, "{}"));
  EXPECT_EQ(read(file), "{}");
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path());
  // Only the target is left in the folder, with no temporary file beside it after either write.
  EXPECT_EQ(names, std::vector<fs::path>{file});
}

// Both failures leave the earlier file intact: the rename onto a non-empty folder fails, and so
// does a write into a parent folder that doesn't exist.
TEST(MoveFile, FailedWriteKeepsTheOldExport) {
  testing::TempDir dir;
  fs::path file = dir.path() / "move.json";
  ASSERT_TRUE(write_move_file(file, "old"));
  // A folder where the file should be: the rename fails after the bytes were written.
  fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "inside");
  auto written = write_move_file(blocked, "new");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(read(file), "old");
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++count;
  EXPECT_EQ(count, 2u);  // move.json and the folder: no temporary file left
  EXPECT_FALSE(write_move_file(dir.path() / "missing/move.json", "x"));
}

}  // namespace
}  // namespace mirl
