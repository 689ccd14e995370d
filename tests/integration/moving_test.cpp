/*
 * Integration tests for moving a workspace from this computer's server to the cloud service, in
 * two halves. The export half fetches the export from this computer's server with window main's
 * cookies, keeps it as move.json, and switches the program to the cloud. The bring-in half posts
 * that file to the cloud's import and then clears the pending move. The MovingTest fixture wires
 * an App to a fake shell, a runtime and two scripted fixture servers, saves a starting config, and
 * reads dispatched window events back from the shell's script log. Helper classes fake a file that
 * shrinks while it is read and a disk that fills up, and readings from /proc show that large
 * exports are streamed rather than held in memory.
 */
#include "services/moving.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "desktop/actions.hpp"
#include "desktop/config.hpp"
#include "desktop/main_window.hpp"
#include "fake_shell.hpp"
#include "fixture_server.hpp"
#include "link/server.hpp"
#include "runtime/runtime.hpp"
#include "services/call_state.hpp"
#include "temp_dir.hpp"
#include "update_fixture.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Error text expected whenever a bring-in finds no kept export; two tests share it.
constexpr std::string_view GONE_TEXT =
    "What This Mac had ready is gone. Move again from This Mac's tab.";

// A loopback port where nothing listens.
std::string closed_address() {
  // Binding to port 0 makes the kernel pick a free loopback port, and getsockname reads which one.
  // Closing the socket leaves nothing listening there, so a connection to that address is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Reads the whole file as raw bytes. A missing or unreadable file yields an empty string, so
// callers can compare contents without checking that the file exists.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A number of the process's memory from /proc/self/status ("VmHWM", "VmRSS"), in KiB.
long memory_kib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  // std::stol skips the spaces after the colon and stops at the " kB" unit, so "VmHWM:   81234 kB"
  // gives 81234; a name that is never found gives -1.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(name) + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Hashes with OpenSSL's one-shot SHA-256 and spells the 32-byte sum as 64 lowercase hex digits,
// high nibble first, so a byte 0xa7 becomes "a7". A failed digest yields an empty string, which
// callers assert against.
std::string sha256_hex(std::string_view bytes) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[sum[i] >> 4];
    hex += digits[sum[i] & 15];
  }
  return hex;
}

// Cuts the file to nothing as soon as something first reads it (the kernel tells of the
// read), while that reader is still at it.
class CutOnFirstRead {
 public:
  // The watch reports IN_ACCESS, a read of the file's data. If inotify can't be set up, watching_
  // stays false and no thread starts, so callers check watching() before counting on a cut.
  explicit CutOnFirstRead(const fs::path& file) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_ACCESS) >= 0;
    if (!watching_) return;
    thread_ = std::jthread([this, file](std::stop_token stop) {
      // The 50 ms poll timeout lets the loop notice a stop request within about that time. The
      // first readable event truncates the file to zero and ends the thread, so at most one cut
      // ever happens.
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      while (!stop.stop_requested()) {
        if (::poll(&ready, 1, 50) > 0) {
          cut_ = ::truncate(file.c_str(), 0) == 0;
          return;
        }
      }
    });
  }
  // Stops and joins the thread before closing the inotify descriptor, so the loop never polls a
  // closed descriptor.
  ~CutOnFirstRead() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  CutOnFirstRead(const CutOnFirstRead&) = delete;
  CutOnFirstRead& operator=(const CutOnFirstRead&) = delete;
  bool watching() const { return watching_; }
  // Whether the file was cut, once a cut under way is done; no cut starts after this.
  bool finish() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return cut_;
  }

 private:
  int fd_;
  bool watching_ = false;
  // Written by the watcher thread and read by finish on the test's thread.
  std::atomic<bool> cut_{false};
  std::jthread thread_;
};

// Regular files this process writes can't grow past `bytes` (EFBIG) while it lives: a full
// disk, for this process only.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // SIGXFSZ is ignored because its default action ends the process. With it ignored, a write
    // past the limit fails with EFBIG instead, which is the error the disk-full case expects.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes and the hard limit is copied unchanged, so the destructor can
    // raise the soft limit back to its old value.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

struct MovingTest : ::testing::Test {
  testing::TempDir dir;
  testing::FakeShell shell{dir.path()};
  testing::FixtureServer here;   // this computer's server
  testing::FixtureServer cloud;  // the cloud service
  runtime::Runtime runtime{2, 4};
  App app;
  std::optional<testing::MainThreadPlayer> main_thread;

  // Window main is built on this computer's server and given two cookies, which later tests expect
  // back, in order, as one Cookie header. The saved config starts with "this-computer" as its
  // server.
  MovingTest() {
    app.attach(shell);
    app.attach(runtime);
    register_startup_states(app);
    app.manage(std::make_shared<Server>());
    app.manage(std::make_shared<Call>());
    EXPECT_TRUE(shell.build_window({.label = "main", .url = here.origin()}));
    shell.set_cookies(
        "main", {{.name = "mirl_session", .value = "s1"}, {.name = "theme", .value = "dark"}}, {});
    Config config;
    config.server = "this-computer";
    config.local_port = 47310;
    EXPECT_TRUE(save_config(app, config));
    main_thread.emplace(shell);
  }
  ~MovingTest() override {
    main_thread.reset();
    testing::shutdown_answering_main(shell, runtime);
  }

  // Runs the export half to completion on the runtime: it fetches from `address` and, if that
  // succeeds, keeps the file and switches to the cloud for workspace `slug`.
  void move(std::string address, std::string slug = "acme") {
    runtime.block_on(move_to_cloud(app, std::move(address), std::move(slug), cloud.origin()));
  }
  // Runs the bring-in half to completion against the cloud fixture.
  void bring() { runtime.block_on(bring_in(app, cloud.origin())); }

  // The detail of the first event of that name dispatched in window main since the last one
  // this found, once it arrived.
  std::optional<nlohmann::json> event(std::string_view name, std::chrono::seconds within = 3s) {
    // Events arrive as scripts of the form window.dispatchEvent(new CustomEvent("name", { detail:
    // ... })). The detail is the text between this head and the closing " }))", four characters
    // long.
    const std::string head =
        "window.dispatchEvent(new CustomEvent(" + nlohmann::json(name).dump() + ", { detail: ";
    for (auto deadline = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < deadline;) {
      if (auto window = shell.window("main")) {
        // Scanning starts at seen_scripts, and a match moves seen_scripts past itself. A later
        // call therefore never returns the same event, and it also never revisits non-matching
        // scripts that came before the match.
        for (std::size_t at = seen_scripts; at < window->scripts.size(); ++at) {
          const std::string& script = window->scripts[at];
          if (!script.starts_with(head) || !script.ends_with(" }))")) continue;
          seen_scripts = at + 1;
          // For example, a script for name "x" that ends in { detail: "No" })) yields the JSON
          // string "No".
          return nlohmann::json::parse(script.substr(head.size(), script.size() - head.size() - 4));
        }
      }
      // Retries every 10 ms until `within` runs out, then gives std::nullopt; without a match
      // seen_scripts is left where it was.
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // Shared by every event() call in one test, whatever name is asked for.
  std::size_t seen_scripts = 0;
  fs::path move_file() { return *move_file_path(app); }
};

// Every refused export must leave the config file byte for byte as it was, keep no move file and
// set no current server. A non-JSON 500 reports its status line rather than its HTML body.
TEST_F(MovingTest, RefusedExportsReportTheirTextAndWriteNothing) {
  struct Case {
    nlohmann::json rule;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"status", 401}, {"json", {{"error", "Sign in again to move"}}}}, "Sign in again to move"},
      {{{"status", 500},
        {"body", "<html><body>Broken</body></html>"},
        {"headers", {{"Content-Type", "text/html"}}}},
       "Mirl answered 500 Internal Server Error"},
  };
  // Read once before the loop, so each case is compared with the starting config and not with the
  // previous case's result.
  const std::string before = read(*config_path(app));
  for (const Case& c : cases) {
    nlohmann::json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "/api/move/export";
    here.script(rule);
    move(here.origin());
    EXPECT_EQ(event("mirl-desktop-move-error"), nlohmann::json(c.text));
    EXPECT_FALSE(fs::exists(move_file()));
    EXPECT_EQ(read(*config_path(app)), before);
    EXPECT_EQ(current_server(app), std::nullopt);
  }
  // A refused export never reaches the cloud service.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(MovingTest, UnreachableExportIsLoggedAndReported) {
  ::testing::internal::CaptureStderr();
  move(closed_address());
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(event("mirl-desktop-move-error"),
            nlohmann::json("Couldn't reach Mirl on this computer. Open This Mac's tab again and "
                           "try once more."));
  EXPECT_NE(logged.find("[mirl] move: "), std::string::npos) << logged;
  EXPECT_FALSE(fs::exists(move_file()));
}

TEST_F(MovingTest, ExportIsKeptByteForByteAndTheProgramSwitchesToTheCloud) {
  const std::string body("not JSON at all: \x01\x02\xff\n<end>", 28);
  nlohmann::json rule = {{"method", "GET"}, {"path", "/api/move/export"}};
  // Bytes that aren't UTF-8 travel as base64.
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Standard base64: each group of three bytes forms a 24-bit number split into four 6-bit
  // indexes. A short last group is padded with '=', so a single leftover byte gives two characters
  // and "==".
  for (std::size_t i = 0; i < body.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(body[i]) << 16;
    if (i + 1 < body.size()) n |= static_cast<unsigned char>(body[i + 1]) << 8;
    if (i + 2 < body.size()) n |= static_cast<unsigned char>(body[i + 2]);
    encoded += table[(n >> 18) & 63];
    encoded += table[(n >> 12) & 63];
    encoded += i + 1 < body.size() ? table[(n >> 6) & 63] : '=';
    encoded += i + 2 < body.size() ? table[n & 63] : '=';
  }
  rule["base64"] = encoded;
  here.script(rule);

  move(here.origin());
  // The kept file must match the served bytes exactly, even though they are not JSON.
  EXPECT_EQ(read(move_file()), body);
  Config config = load_config(app);
  EXPECT_EQ(config.moving, "acme");
  EXPECT_EQ(config.server, cloud.origin());
  EXPECT_EQ(current_server(app), cloud.origin());

  // Exactly one export request, carrying window main's two cookies and no Origin header.
  auto requests = here.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/move/export");
  EXPECT_EQ(requests[0]["headers"]["cookie"], "mirl_session=s1; theme=dark");
  EXPECT_FALSE(requests[0]["headers"].contains("origin"));
  // The cookies asked for are those of this computer's server.
  auto calls = shell.calls();
  EXPECT_NE(std::ranges::find(calls, "cookies main " + here.origin() + "/"), calls.end());
  // Window main is rebuilt on the cloud; the move sends no event of its own.
  for (int i = 0; i < 300 && !(shell.window("main") &&
                               shell.window("main")->spec.url.starts_with(cloud.origin()));
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The wait allows up to 300 sleeps of 10 ms, about 3 s, for window main to be rebuilt. An empty
  // script log afterwards shows no event was dispatched in it.
  ASSERT_TRUE(shell.window("main"));
  EXPECT_TRUE(shell.window("main")->spec.url.starts_with(cloud.origin()));
  EXPECT_TRUE(shell.window("main")->scripts.empty());
}

// Larger than any reply the HTTP client holds in memory: it goes to the file as it arrives.
TEST_F(MovingTest, ALargeExportStreamsIntoTheFileByteForByte) {
  // 251 bytes (a prime, so no piece of the transfer lines up with it), over 70 MiB in all.
  std::string block(251, '\0');
  // The block holds bytes 0 through 250 in order, filled by iota.
  std::iota(block.begin(), block.end(), '\0');
  // 70 MiB is 73,400,320 bytes, which is 292,431 whole blocks of 251. Adding one gives 292,432
  // blocks, or 73,400,432 bytes, just over 70 MiB; the next line asserts that this exceeds
  // net::max_reply_body.
  const std::size_t times = 70 * 1024 * 1024 / block.size() + 1;
  ASSERT_GT(block.size() * times, net::max_reply_body);
  here.script({{"method", "GET"},
               {"path", "/api/move/export"},
               {"base64", testing::base64_text(block)},
               {"repeat", times}});

  // The peak of resident memory starts again from here (Linux's clear_refs).
  std::ofstream clear_refs("/proc/self/clear_refs");
  // Writing "5" to clear_refs resets VmHWM to the current resident size. If the file can't be
  // written, peak_reset is false and the memory check at the end is skipped.
  const bool peak_reset = static_cast<bool>(clear_refs << "5" << std::flush);
  const long before = memory_kib("VmRSS");
  move(here.origin());
  const long peak = memory_kib("VmHWM");

  std::ifstream in(move_file(), std::ios::binary);
  std::string piece(block.size(), '\0');
  std::size_t blocks = 0;
  // Reads the file back in block-sized pieces and stops at the first piece that differs. `blocks`
  // thus counts the matching prefix, and the failure message names where the file broke.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size()))) {
    if (piece != block) break;
    ++blocks;
  }
  EXPECT_EQ(blocks, times) << "move.json differs from the export at block " << blocks;
  EXPECT_EQ(fs::file_size(move_file()), block.size() * times);
  EXPECT_EQ(load_config(app).moving, "acme");
  EXPECT_EQ(current_server(app), cloud.origin());
  // Exactly two entries in the directory means no temporary copy was left beside move.json.
  EXPECT_EQ(std::distance(fs::directory_iterator(move_file().parent_path()), {}), 2)
      << "only desktop.json and move.json";
  if (peak_reset) {
    // The allowance is 32 MiB (32 × 1024 KiB), far under the roughly 70 MiB export, so holding the
    // whole reply in memory would break this check.
    EXPECT_LT(peak - before, 32 * 1024) << "KiB more at the peak: the export was held in memory";
  }
}

// A body that breaks off gives the transport's reason, a file that can't be written the
// system's; neither touches the export kept before nor desktop.json, and no copy is left
// behind.
TEST_F(MovingTest, AnExportThatBreaksOffOrCantBeSavedGivesTheReason) {
  // A move file from an earlier export, which every failing case must leave untouched.
  ASSERT_TRUE(write_move_file(move_file(), "kept before"));
  const std::string config_before = read(*config_path(app));
  // The fixture repeats the one-byte body 4,194,304 times. Both the 1 MiB cut and the 1 MiB file
  // limit therefore fall well inside the reply.
  const nlohmann::json body = {{"body", "x"}, {"repeat", 4 * 1024 * 1024}};  // 4 MiB
  struct Case {
    const char* what;
    nlohmann::json rule;
    std::optional<rlim_t> file_limit;
    std::optional<std::string> text;  // none: the transport's own, as a plain transfer gets it
  };
  const std::vector<Case> cases = {
      {"cut off", {{"cut_at", 1024 * 1024}}, std::nullopt, std::nullopt},
      {"cut off, chunked",
       {{"cut_at", 1024 * 1024}, {"chunked", true}},
       std::nullopt,
       std::nullopt},
      {"disk full", nlohmann::json::object(), 1024 * 1024, std::system_category().message(EFBIG)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json rule = body;
    // Each case's keys are merged over the shared body, so a case only adds the cut or the
    // chunking to the same 4 MiB reply.
    rule.update(c.rule);
    rule["method"] = "GET";
    rule["path"] = "/api/move/export";
    here.script(rule);
    ::testing::internal::CaptureStderr();
    {
      // The size limit lives only inside this block. It covers the move and is lifted before any
      // file is read back.
      std::optional<FileSizeLimit> limit;
      if (c.file_limit) limit.emplace(*c.file_limit);
      move(here.origin());
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    std::string text;
    if (c.text) {
      text = *c.text;
    } else {
      // The same reply to a transfer of its own (the rule still stands).
      net::HttpRequest request{.method = "GET", .url = here.origin() + "/api/move/export"};
      request.keep_cut_reply = true;
      request.body_sink = [](std::string_view) { return std::expected<void, std::string>{}; };
      auto reply = move_http_client().send(request);
      ASSERT_TRUE(reply) << reply.error();
      ASSERT_TRUE(reply->body_failure);
      text = *reply->body_failure;
    }
    EXPECT_EQ(event("mirl-desktop-move-error"), nlohmann::json(text));
    // These failures are reported only by event; unlike the unreachable case, nothing is logged
    // under the move prefix.
    EXPECT_EQ(logged.find("[mirl] move: "), std::string::npos) << logged;
    EXPECT_EQ(read(move_file()), "kept before");
    EXPECT_EQ(read(*config_path(app)), config_before);
    EXPECT_EQ(std::distance(fs::directory_iterator(move_file().parent_path()), {}), 2)
        << "only desktop.json and move.json";
    // The program is not switched to the cloud.
    EXPECT_EQ(current_server(app), std::nullopt);
  }
}

// With window main gone, the cookie lookup fails with "The window closed", and a move then sends
// no export request and writes no file. An address that isn't a URL fails with its own text.
TEST_F(MovingTest, WithoutWindowMainTheCookiesCantBeRead) {
  ASSERT_TRUE(shell.destroy_window("main"));
  auto header = runtime.block_on(cookie_header_for(app, here.origin()));
  EXPECT_EQ(header, std::unexpected(std::string("The window closed")));
  move(here.origin());
  EXPECT_TRUE(here.requests().empty());
  EXPECT_FALSE(fs::exists(move_file()));
  EXPECT_EQ(runtime.block_on(cookie_header_for(app, "not a url")),
            std::unexpected(std::string("That isn't a web address")));
}

// A bring-in needs a pending move ("acme" in the config) plus a kept export. On success the kept
// file is removed and the pending move is cleared.
TEST_F(MovingTest, ImportSendsTheKeptBytesAndClearsTheMove) {
  Config config = load_config(app);
  config.moving = "acme";
  ASSERT_TRUE(save_config(app, config));
  const std::string kept = R"({"version":1,"chats":[{"id":"c1"}]})";
  ASSERT_TRUE(write_move_file(move_file(), kept));

  bring();
  auto detail = event("mirl-desktop-moved");
  ASSERT_TRUE(detail);
  // "imported" is expected to equal the kept text's size, 35 bytes here.
  EXPECT_EQ(
      *detail,
      (nlohmann::json{{"moved", {{"workspace", "cloud-workspace"}, {"imported", kept.size()}}}}));
  EXPECT_FALSE(fs::exists(move_file()));
  EXPECT_FALSE(load_config(app).moving);

  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/move/import?pause=1");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["cookie"], "mirl_session=s1; theme=dark");
  EXPECT_FALSE(requests[0]["headers"].contains("origin"));
  // The body arrives exactly as it was kept in the file.
  EXPECT_EQ(requests[0]["body"], kept);
}

// Far larger than a piece of the transfer: it is sent from the file as it is read, and the
// cloud gets it byte for byte.
TEST_F(MovingTest, ALargeExportIsSentFromTheFileAsItIsRead) {
  // The export is built directly on disk and hashed while it is written. The check can then
  // compare the cloud's recorded size and SHA-256 without reading 150 MiB back.
  Config config = load_config(app);
  config.moving = "acme";
  ASSERT_TRUE(save_config(app, config));
  // 150 MiB of JSON: one text of bytes that no piece of the transfer lines up with.
  std::uint64_t size = 0;
  std::string digest;
  {
    std::ofstream out(move_file(), std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    ASSERT_TRUE(hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1);
    auto put = [&](std::string_view bytes) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      EVP_DigestUpdate(hash.get(), bytes.data(), bytes.size());
      size += bytes.size();
    };
    std::string block(1 << 20, '\0');
    put("{\"data\":\"");
    for (int n = 0; n < 150; ++n) {
      for (std::size_t at = 0; at < block.size(); ++at) {
        // Every byte is a letter a–z, so the 1 MiB blocks stay inside one valid JSON string, and n
        // shifts the pattern so consecutive blocks differ.
        block[at] = static_cast<char>('a' + (at * 7 + static_cast<std::size_t>(n)) % 251 % 26);
      }
      put(block);
    }
    // Total size: a 9-byte head, 150 × 1,048,576 bytes of data and a 2-byte tail, 157,286,411
    // bytes in all.
    put("\"}");
    out.close();
    // Checked after close, so a failure while flushing is caught too.
    ASSERT_TRUE(out) << "couldn't write the export";
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(hash.get(), sum, &length), 1);
    for (unsigned int i = 0; i < length; ++i) {
      static constexpr char hex[] = "0123456789abcdef";
      digest += hex[sum[i] >> 4];
      digest += hex[sum[i] & 15];
    }
  }

  // The peak of resident memory starts again from here (Linux's clear_refs).
  std::ofstream clear_refs("/proc/self/clear_refs");
  const bool peak_reset = static_cast<bool>(clear_refs << "5" << std::flush);
  const long before = memory_kib("VmRSS");
  bring();
  const long peak = memory_kib("VmHWM");

  auto detail = event("mirl-desktop-moved");
  ASSERT_TRUE(detail);
  EXPECT_EQ(*detail,
            (nlohmann::json{{"moved", {{"workspace", "cloud-workspace"}, {"imported", size}}}}));
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["size"], size);
  EXPECT_EQ(requests[0]["sha256"], digest);
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // A Content-Length equal to the file's size shows that the body's length was announced up front.
  EXPECT_EQ(requests[0]["headers"]["content-length"], std::to_string(size));
  EXPECT_FALSE(fs::exists(move_file()));
  EXPECT_FALSE(load_config(app).moving);
  if (peak_reset) {
    EXPECT_LT(peak - before, 32 * 1024) << "KiB more at the peak: the export was held in memory";
  }
}

// A redirect that keeps the method sends the export again from its start; a 301 or 302 keeps
// it too, so the import still gets the whole export. A 303 says the upload was handled: the
// answer is fetched.
TEST_F(MovingTest, AnImportSentOnByARedirectCarriesTheWholeExport) {
  // More than one piece of the transfer, so a resend has to start over.
  std::string kept = R"({"version":1,"chats":")";
  // Appends numbers until the text reaches at least 300,000 bytes.
  for (int i = 0; kept.size() < 300'000; ++i) kept += std::to_string(i * 7919 % 1000003) + ",";
  kept += "\"}";
  const std::string digest = sha256_hex(kept);
  ASSERT_FALSE(digest.empty());
  // A re-sent POST is answered with the import count of the whole export, and a 303's GET with the
  // handled reply; the event wraps either one under "moved".
  const nlohmann::json imported = {{"workspace", "cloud-workspace"}, {"imported", kept.size()}};
  const nlohmann::json handled = {{"workspace", "cloud-workspace"}, {"handled", true}};
  struct Case {
    int status;
    std::string location;
    std::string method;  // at the new address
    nlohmann::json moved;
  };
  const std::vector<Case> cases = {
      {301, "/api/move/import?pause=1&again=1", "POST", imported},
      {302, "/api/move/import?pause=1&again=1", "POST", imported},
      {307, "/api/move/import?pause=1&again=1", "POST", imported},
      {308, "/api/move/import?pause=1&again=1", "POST", imported},
      {303, "/api/move/handled", "GET", handled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case starts from an empty cloud log and rewrites the kept file and the pending move,
    // because a successful bring-in removes both.
    cloud.reset();
    ASSERT_TRUE(write_move_file(move_file(), kept));
    Config config = load_config(app);
    config.moving = "acme";
    ASSERT_TRUE(save_config(app, config));
    // The redirect rule answers only once ("times": 1).
    cloud.script({{"method", "POST"},
                  {"path", "/api/move/import?pause=1"},
                  {"status", c.status},
                  {"headers", {{"Location", c.location}}},
                  {"times", 1}});
    cloud.script({{"method", "GET"}, {"path", "/api/move/handled"}, {"json", handled}});
    bring();
    EXPECT_EQ(event("mirl-desktop-moved"), (nlohmann::json{{"moved", c.moved}}));
    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["sha256"], digest);
    // The second request goes to the redirect's location. A re-sent POST must carry the same size
    // and digest as the first, while the 303's GET carries no body.
    EXPECT_EQ(requests[1]["path"], c.location);
    EXPECT_EQ(requests[1]["method"], c.method);
    if (c.method == "POST") {
      EXPECT_EQ(requests[1]["size"], kept.size());
      EXPECT_EQ(requests[1]["sha256"], digest);
      EXPECT_EQ(requests[1]["headers"]["content-type"], "application/json");
    } else {
      EXPECT_EQ(requests[1]["size"], 0);
    }
    EXPECT_FALSE(fs::exists(move_file()));
    EXPECT_FALSE(load_config(app).moving);
  }
}

// A move.json cut short while it is sent ends the import at once with the reason, rather than
// waiting out the request's limit for a reply to a body that never ends.
TEST_F(MovingTest, AnExportCutShortWhileItIsSentFailsAtOnce) {
  Config config = load_config(app);
  config.moving = "acme";
  ASSERT_TRUE(save_config(app, config));
  {
    // Far more than the connection takes in before the cut.
    std::ofstream out(move_file(), std::ios::binary);
    // 128 blocks of 1 MiB of spaces, 128 MiB in all.
    const std::string block(1 << 20, ' ');
    for (int n = 0; n < 128; ++n)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    ASSERT_TRUE(out) << "couldn't write the export";
  }
  // The watch is set before bring-in starts, so the first read of move.json is the one that
  // triggers the cut.
  CutOnFirstRead cut(move_file());
  ASSERT_TRUE(cut.watching());

  ::testing::internal::CaptureStderr();
  // Spawned rather than blocked on, so the test waits for the event with its own 20 s bound
  // instead of the request's limit.
  runtime.spawn(bring_in(app, cloud.origin()));
  // Without the cut noticed, this would wait for the whole 600 s limit.
  auto detail = event("mirl-desktop-moved", 20s);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Fails if no cut took place, and prints whatever event did arrive.
  ASSERT_TRUE(cut.finish()) << (detail ? detail->dump() : "no event");
  EXPECT_EQ(detail, (nlohmann::json{{"error", "The file got shorter while it was sent"}}));
  EXPECT_THAT(logged,
              ::testing::HasSubstr("[mirl] bring in: The file got shorter while it was sent\n"));
  EXPECT_TRUE(cloud.requests().empty()) << "no import arrived whole";
  // The file still exists, now empty, and the move stays pending.
  EXPECT_TRUE(fs::exists(move_file()));
  EXPECT_EQ(load_config(app).moving, "acme");
}

// Every failed import, whatever its cause, keeps move.json and the pending move. The cases differ
// only in how exactly the error text is checked.
TEST_F(MovingTest, FailedImportsKeepTheMove) {
  Config config = load_config(app);
  config.moving = "acme";
  ASSERT_TRUE(save_config(app, config));
  ASSERT_TRUE(write_move_file(move_file(), "{}"));
  struct Case {
    const char* what;
    std::optional<nlohmann::json> rule;
    std::string address;
    std::optional<std::string> text;  // none: any text (the JSON reader's)
    std::optional<std::string> text_start;
  };
  // Its head says more than comes: the transport's text, as for any body that breaks off.
  const nlohmann::json cut_off = {
      {"status", 200}, {"json", {{"workspace", "cloud-workspace"}}}, {"cut_at", 5}};
  nlohmann::json cut_off_chunked = cut_off;
  cut_off_chunked["chunked"] = true;
  const std::vector<Case> cases = {
      {"2xx cut off", cut_off, cloud.origin(), std::nullopt, "Transferred a partial file"},
      {"2xx cut off, chunked", cut_off_chunked, cloud.origin(), std::nullopt,
       "Transferred a partial file"},
      {"2xx that isn't JSON", nlohmann::json{{"status", 200}, {"body", "<html>ok</html>"}},
       cloud.origin(), std::nullopt, std::nullopt},
      {"refused with a JSON error",
       nlohmann::json{{"status", 403}, {"json", {{"error", "Not your workspace"}}}}, cloud.origin(),
       "Not your workspace", std::nullopt},
      {"unreachable", std::nullopt, closed_address(),
       "Couldn't reach Mirl Cloud. Check you're online, then try again.", std::nullopt},
  };
  for (const Case& c : cases) {
    // The unreachable case has no rule; it targets a closed port instead of the cloud fixture.
    if (c.rule) {
      nlohmann::json rule = *c.rule;
      rule["method"] = "POST";
      rule["path"] = "/api/move/import*";
      cloud.script(rule);
    }
    runtime.block_on(bring_in(app, c.address));
    auto detail = event("mirl-desktop-moved");
    ASSERT_TRUE(detail) << c.what;
    ASSERT_TRUE(detail->contains("error")) << c.what << " " << detail->dump();
    EXPECT_FALSE(detail->contains("moved"));
    // The check uses the exact text where it is known, a prefix for the transport's
    // partial-transfer text, and otherwise only a non-empty message from the JSON reader.
    if (c.text) {
      EXPECT_EQ((*detail)["error"], *c.text) << c.what;
    } else if (c.text_start) {
      EXPECT_THAT((*detail)["error"].get<std::string>(), ::testing::StartsWith(*c.text_start))
          << c.what;
    } else {
      EXPECT_FALSE((*detail)["error"].get<std::string>().empty());
    }
    EXPECT_EQ(read(move_file()), "{}") << c.what;
    EXPECT_EQ(load_config(app).moving, "acme") << c.what;
  }
}

// With a move pending but no kept file, bring-in reports GONE_TEXT without contacting the cloud,
// and the move stays pending.
TEST_F(MovingTest, ImportWithoutAKeptExportSendsNothing) {
  Config config = load_config(app);
  config.moving = "acme";
  ASSERT_TRUE(save_config(app, config));
  bring();
  EXPECT_EQ(event("mirl-desktop-moved"), (nlohmann::json{{"error", GONE_TEXT}}));
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(load_config(app).moving, "acme");
}

// The move action starts an export only for a workspace saved in cloud_workspaces, and only while
// window main shows this computer. The bring-in action, with the cloud shown, starts an import.
TEST_F(MovingTest, ActionsStartTheirHalves) {
  Config config = load_config(app);
  config.cloud_workspaces = {{"acme", "Acme"}};
  config.moving = "acme";
  ASSERT_TRUE(save_config(app, config));
  here.script({{"method", "GET"},
               {"path", "/api/move/export"},
               {"status", 401},
               {"json", {{"error", "No"}}}});

  MainWindowContext local{.app = &app, .server = here.origin() + "//", .shows_this_computer = true};
  // Every one of these navigation calls returns false, whether or not its action ran.
  EXPECT_FALSE(on_main_navigation(local, "mirl-desktop://move?workspace=other"));
  MainWindowContext remote = local;
  remote.shows_this_computer = false;
  EXPECT_FALSE(on_main_navigation(remote, "mirl-desktop://move?workspace=acme"));
  EXPECT_FALSE(on_main_navigation(local, "mirl-desktop://move?workspace=acme"));
  // Only the third call reaches this computer's server, and its scripted 401 comes back as the
  // error "No".
  EXPECT_EQ(event("mirl-desktop-move-error"), nlohmann::json("No"));
  auto requests = here.requests();
  ASSERT_EQ(requests.size(), 1u);  // only the saved workspace, only from this computer
  EXPECT_EQ(requests[0]["path"], "/api/move/export");

  // Shown the cloud with a move pending, bring-in starts the import (here: nothing kept).
  MainWindowContext on_cloud{
      .app = &app, .server = std::string(CLOUD_ADDRESS), .shows_cloud = true};
  EXPECT_FALSE(on_main_navigation(on_cloud, "mirl-desktop://bring-in"));
  // No move file was ever written, so the import ends with GONE_TEXT.
  EXPECT_EQ(event("mirl-desktop-moved"), (nlohmann::json{{"error", GONE_TEXT}}));
}

}  // namespace
}  // namespace mirl
