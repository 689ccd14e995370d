/*
 * Tests for the embedded web assets. They check script hashing for the Content-Security-Policy,
 * the per-page policy string, and serve_asset. serve_asset looks up a Brotli-compressed entry by
 * exact key, decompresses it within MAX_ASSET_SIZE and picks a content type from the extension.
 * For HTML it inserts a policy meta tag right after the first <head> outside a comment. A fixture
 * fills a small EmbeddedAssets through the local brotli helper. The last tests compare the
 * generated table with the files under ui/ on disk.
 */
#include "context/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "context/app_config.hpp"
#include "context/script_hash.hpp"
#include "desktop/main_window.hpp"

namespace mirl::context {
namespace {

// Compresses at quality 11 with the default window. size goes in as the buffer's capacity and
// comes back as the bytes written, and the buffer is trimmed to it. A failure is recorded but
// still returns the buffer.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads raw bytes, so CRLF files hash exactly as stored.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The policy text and then "\">" follow this prefix in served pages.
const std::string META_START = "<meta http-equiv=\"Content-Security-Policy\" content=\"";

TEST(ScriptHash, IsTheBase64Sha256OverTheTextWithLfLineEnds) {
  // SHA-256 of "" and of "abc", known values.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  const std::string lf = "'use strict';\nconst a = 1;\n\nrun();\n";
  const std::string crlf = "'use strict';\r\nconst a = 1;\r\n\r\nrun();\r\n";
  EXPECT_EQ(script_hash(crlf), script_hash(lf));
  EXPECT_EQ(lf_line_ends(crlf), lf);
  // A lone CR is text, and differs.
  EXPECT_EQ(lf_line_ends("a\rb\r"), "a\rb\r");
  EXPECT_NE(script_hash("a\rb"), script_hash("a\nb"));
}

TEST(ScriptHash, InlineScriptsOfAPage) {
  // A script with a src attribute has no inline body to hash; tag and attribute names match
  // regardless of case.
  EXPECT_TRUE(inline_script_hashes("<html><head><script src=\"a.js\"></script></head>"
                                   "<body><SCRIPT SRC=b.js></SCRIPT></body></html>")
                  .empty());
  // "<scripts>" is not a script tag, a mixed-case closing tag still ends the body, and the CRLF
  // inside it hashes as "\n".
  EXPECT_EQ(inline_script_hashes("<p>x</p><script>go();</script><script type=\"module\">"
                                 "b()\r\n</Script><scripts>no</scripts>"),
            (std::vector<std::string>{script_hash("go();"), script_hash("b()\n")}));
  // data-src is not src.
  EXPECT_EQ(inline_script_hashes("<script data-src=\"x\">y</script>"),
            std::vector<std::string>{script_hash("y")});
}

TEST(PagePolicy, AddsTheHashesToScriptSrcAfterSelf) {
  // With no hashes, the base policy is returned unchanged.
  EXPECT_EQ(page_policy({}), CONTENT_SECURITY_POLICY);
  const std::vector<std::string> hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
  EXPECT_EQ(page_policy(hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost");
}

// The fixture's extra pages cover edge cases. /headless.html has <head> only inside a comment,
// /commented.html has a comment before its real head, and /broken.css is not Brotli data.
// script_hashes apply to every page, and inline_hashes apply only to their key.
class ServeAsset : public ::testing::Test {
 protected:
  ServeAsset() {
    assets.files["/page.html"] = brotli(
        "<!doctype html>\n<html lang=\"en-GB\">\n<HEAD class=\"x\">\n<meta charset=\"utf-8\">"
        "<title>t</title></HEAD><body><header>h</header></body></html>");
    assets.files["/page.css"] = brotli("body { color: red; }");
    assets.files["/page.js"] = brotli("run();");
    assets.files["/face.svg"] = brotli("<svg/>");
    assets.files["/data.bin"] = brotli("\x01\x02");
    assets.files["/headless.html"] = brotli("<html><!-- <head> --><body>no head</body></html>");
    assets.files["/commented.html"] = brotli("<!-- <head> -->\n<head><title>c</title></head>");
    assets.files["/broken.css"] = {1, 2, 3, 4};
    assets.script_hashes = {"'sha256-ONE'", "'sha256-TWO'"};
    assets.inline_hashes["/page.html"] = {"'sha256-INLINE'"};
  }
  EmbeddedAssets assets;
};

TEST_F(ServeAsset, ContentTypesFollowTheExtension) {
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"/page.css", {"text/css", "body { color: red; }"}},
      {"/page.js", {"text/javascript", "run();"}},
      {"/face.svg", {"image/svg+xml", "<svg/>"}},
      {"/data.bin", {"application/octet-stream", "\x01\x02"}},
  };
  for (const auto& [path, want] : expected) {
    SCOPED_TRACE(path);
    auto served = serve_asset(assets, path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->content_type, want.first);
    EXPECT_EQ(served->bytes, want.second);  // no policy in anything but a page
  }
}

TEST_F(ServeAsset, APageCarriesItsPolicyFirstInHead) {
  auto served = serve_asset(assets, "/page.html");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
  // The global hashes come first, then the page's own inline hashes.
  const std::vector<std::string> hashes = {"'sha256-ONE'", "'sha256-TWO'", "'sha256-INLINE'"};
  // The tag goes right after the '>' of "<HEAD class=\"x\">", so an upper-case head with
  // attributes is found, and the tag comes before the charset meta.
  EXPECT_EQ(served->bytes,
            "<!doctype html>\n<html lang=\"en-GB\">\n<HEAD class=\"x\">" + META_START +
                page_policy(hashes) +
                "\">\n<meta charset=\"utf-8\"><title>t</title></HEAD><body><header>h</header>"
                "</body></html>");
}

TEST_F(ServeAsset, AHeadInACommentIsPassedOver) {
  auto served = serve_asset(assets, "/commented.html");
  ASSERT_TRUE(served);
  // This key has no inline entry, so only the global hashes appear.
  EXPECT_EQ(served->bytes, "<!-- <head> -->\n<head>" + META_START +
                               page_policy(assets.script_hashes) + "\"><title>c</title></head>");
}

TEST_F(ServeAsset, AnythingButAnExactKeyIsNotServed) {
  using namespace std::literals;
  // No path is normalised, percent-decoded, stripped of query or fragment, or case-folded. A page
  // without a real head and a stream that will not decompress are refused too.
  const std::vector<std::string_view> paths = {"/nope.html",
                                               "page.html",
                                               "",
                                               "/",
                                               "/../page.html",
                                               "/x/../page.html",
                                               "/%2e%2e/page.html",
                                               "/page%2ehtml",
                                               "/page.html?x",
                                               "/page.html#x",
                                               "//page.html",
                                               "/page.html/",
                                               "/PAGE.HTML",
                                               "\\page.html",
                                               "/./page.html",
                                               "/page.html\0"sv.substr(0, 11),
                                               "/headless.html",
                                               "/broken.css"};
  for (auto path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(serve_asset(assets, path), std::nullopt);
  }
}

TEST_F(ServeAsset, DecompressionHasALimit) {
  // The limit is inclusive: exactly MAX_ASSET_SIZE bytes are served, and one more is refused.
  assets.files["/huge.css"] = brotli(std::string(MAX_ASSET_SIZE + 1, 'a'));
  EXPECT_EQ(serve_asset(assets, "/huge.css"), std::nullopt);
  assets.files["/big.css"] = brotli(std::string(MAX_ASSET_SIZE, 'a'));
  auto served = serve_asset(assets, "/big.css");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->bytes.size(), MAX_ASSET_SIZE);
  // A stream with bytes after its end is broken too.
  auto trailing = brotli("ok");
  // One byte after a complete stream makes it invalid.
  trailing.push_back(0);
  assets.files["/trailing.css"] = trailing;
  EXPECT_EQ(serve_asset(assets, "/trailing.css"), std::nullopt);
}

// The table built from ui/: every file under its key, the same bytes, a hash per script.
TEST(EmbeddedAssetsTable, HoldsEveryFileOfThePagesFolder) {
  const std::filesystem::path ui = std::filesystem::path(MIRL_SOURCE_DIR) / "ui";
  const EmbeddedAssets table = embedded_assets();
  std::set<std::string> keys;
  std::set<std::string> hashes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    // Keys are '/' plus the path relative to ui/ with forward slashes, so ui/a/b.js becomes
    // "/a/b.js".
    const auto key = "/" + std::filesystem::relative(entry.path(), ui).generic_string();
    keys.insert(key);
    const std::string text = read_file(entry.path());
    auto served = serve_asset(table, key);
    ASSERT_TRUE(served) << key;
    if (key.ends_with(".html")) {
      // The tag must start 6 characters after the first "<head>" in the file on disk, right after
      // that tag; pages there carry no inline scripts.
      EXPECT_EQ(served->bytes.find(META_START), text.find("<head>") + 6) << key;
      EXPECT_TRUE(table.inline_hashes.at(key).empty()) << key;
    } else {
      EXPECT_EQ(served->bytes, text) << key;
    }
    // Each .js file is hashed from its disk text and must appear among the table's global hashes.
    if (key.ends_with(".js")) hashes.insert(script_hash(text));
  }
  std::set<std::string> table_keys;
  for (const auto& [key, bytes] : table.files) table_keys.insert(key);
  EXPECT_EQ(table_keys, keys);
  // Comparing as sets ignores order and duplicates.
  EXPECT_EQ(std::set<std::string>(table.script_hashes.begin(), table.script_hashes.end()), hashes);
  EXPECT_TRUE(table_keys.contains("/connect.html"));
}

TEST(EmbeddedAssetsTable, PagesAreServedOnTheProgramsScheme) {
  // The root URL for pages is the scheme, then "://", then the host, then "/".
  EXPECT_EQ(BUILT_IN_PAGES, std::string(PAGE_SCHEME) + "://" + std::string(PAGE_HOST) + "/");
}

}  // namespace
}  // namespace mirl::context
