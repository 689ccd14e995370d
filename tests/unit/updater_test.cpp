#include "desktop/updater.hpp"

#include <gtest/gtest.h>

#include "update_fixture.hpp"

namespace mirl {
namespace {

std::vector<std::uint8_t> read_bytes(const std::string& relative) {
  auto text = testing::fixture_text(relative);
  return {text.begin(), text.end()};
}

PublicKey test_key() {
  auto key = parse_public_key(testing::test_update_key());
  EXPECT_TRUE(key) << key.error();
  return key.value_or(PublicKey{});
}

TEST(UpdateVersions, FollowSemanticVersionPrecedence) {
  // Each version is below the next one.
  const char* ordered[] = {"0.0.9",         "0.0.12",           "0.1.0",      "1.0.0-alpha",
                           "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",      "2.0.0",
                           "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto lower = context::parse_semver(ordered[i]);
    auto higher = context::parse_semver(ordered[i + 1]);
    ASSERT_TRUE(lower && higher) << ordered[i];
    EXPECT_TRUE(compare_versions(*lower, *higher) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_versions(*higher, *lower) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_TRUE(compare_versions(*context::parse_semver("1.2.3+build.5"),
                               *context::parse_semver("1.2.3")) == 0);
}

std::string manifest_with(const nlohmann::json& platforms, std::string version = "0.0.13") {
  return nlohmann::json{{"version", version},
                        {"notes", "Fixes"},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms", platforms}}
      .dump();
}

TEST(UpdateManifest, ReadsThisPlatformsEntry) {
  const std::string minisig = testing::fixture_text("updates/package.bin.minisig");
  auto offer = read_manifest(
      manifest_with(
          {{"windows-x86_64", {{"url", "https://x.example/w.zip"}, {"signature", "AA=="}}},
           {"linux-x86_64",
            {{"url", "https://x.example/mirl-0.0.13.tar.gz"},
             {"signature", testing::base64_text(minisig)}}}}),
      "linux-x86_64");
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->version, "0.0.13");
  EXPECT_EQ(offer->notes, "Fixes");
  EXPECT_EQ(offer->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(offer->url, "https://x.example/mirl-0.0.13.tar.gz");
  EXPECT_EQ(offer->signature, minisig);
}

TEST(UpdateManifest, RefusesWhatItCantUse) {
  const nlohmann::json good_entry = {{"url", "https://x.example/p.tar.gz"}, {"signature", "AA=="}};
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{not json", "the update manifest isn't a JSON object"},
      {"[1]", "the update manifest isn't a JSON object"},
      {R"({"platforms": {}})", "the update manifest has no version"},
      {manifest_with({{"linux-x86_64", good_entry}}, "v1.0"),
       "the update manifest's version \"v1.0\" isn't a semantic version"},
      {R"({"version": "1.0.0"})", "the update manifest has no platforms"},
      {manifest_with({{"windows-x86_64", good_entry}}),
       "the update manifest has no package for linux-x86_64"},
      {manifest_with({{"linux-x86_64", {{"signature", "AA=="}}}}),
       "the update manifest has no url"},
      {manifest_with({{"linux-x86_64", {{"url", "https://x.example/p"}}}}),
       "the update manifest has no signature"},
      {manifest_with({{"linux-x86_64", {{"url", "file:///etc/passwd"}, {"signature", "AA=="}}}}),
       "the update manifest's package address isn't an http or https one"},
      {manifest_with({{"linux-x86_64", {{"url", "https://x.example/p"}, {"signature", "*"}}}}),
       "the update manifest's signature isn't Base64"},
      {manifest_with({{"linux-x86_64", {{"url", 5}, {"signature", "AA=="}}}}),
       "the update manifest's url isn't a text"},
  };
  for (const auto& c : cases) {
    auto offer = read_manifest(c.text, "linux-x86_64");
    ASSERT_FALSE(offer) << c.text;
    EXPECT_EQ(offer.error(), c.error) << c.text;
  }
}

TEST(UpdateManifest, ReadsTheSignatureAsStrictBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  // none: refused
  };
  const Case cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"AA==", std::string(1, '\0')},
      {"+/8=", "\xfb\xff"},
      {"QQ", std::nullopt},        // padding missing
      {"QQ=", std::nullopt},       // padding short
      {"QUJD=", std::nullopt},     // padding where none belongs
      {"QR==", std::nullopt},      // bits left over
      {"Q===", std::nullopt},      // a lone digit
      {"QQ==QQ==", std::nullopt},  // padding inside
      {"QU JD", std::nullopt},     // a blank
      {"QUJD\n", std::nullopt},    // a line end
      {"QUJ-", std::nullopt},      // the URL alphabet
  };
  for (const auto& c : cases) {
    auto offer = read_manifest(
        manifest_with({{"linux-x86_64", {{"url", "https://x.example/p"}, {"signature", c.text}}}}),
        "linux-x86_64");
    if (c.decoded) {
      ASSERT_TRUE(offer) << c.text << ": " << offer.error();
      EXPECT_EQ(offer->signature, *c.decoded) << c.text;
    } else {
      ASSERT_FALSE(offer) << c.text;
      EXPECT_EQ(offer.error(), "the update manifest's signature isn't Base64") << c.text;
    }
  }
}

TEST(UpdateKey, ReadsTheTestKeyAndTheBuiltInOne) {
  auto key = test_key();
  const std::array<std::uint8_t, 8> id{0xA5, 0xC6, 0x8D, 0x6D, 0x94, 0x30, 0xAC, 0xBA};
  EXPECT_EQ(key.id, id) << "minisign prints the id as a little-endian number";
  EXPECT_TRUE(parse_public_key(context::UPDATE_PUBLIC_KEY));
  EXPECT_FALSE(parse_public_key("bm90IGEga2V5"));  // "not a key"
  EXPECT_FALSE(parse_public_key("%%%"));
}

TEST(UpdateSignature, AcceptsRealMinisignSignaturesOfBothKinds) {
  const auto package = read_bytes("updates/package.bin");
  for (const char* name : {"package.bin.minisig", "package.bin.legacy.minisig"}) {
    auto verified =
        verify_package(package, testing::fixture_text(std::string("updates/") + name), test_key());
    ASSERT_TRUE(verified) << name << ": " << verified.error();
    EXPECT_TRUE(std::ranges::equal(verified->bytes(), package)) << name;
  }
}

TEST(UpdateSignature, RefusesEveryChangeToThePackageOrTheSignature) {
  const auto package = read_bytes("updates/package.bin");
  const auto minisig = testing::fixture_text("updates/package.bin.minisig");
  const auto legacy = testing::fixture_text("updates/package.bin.legacy.minisig");
  const auto other = testing::fixture_text("updates/package.bin.other.minisig");

  auto flipped = package;
  flipped[1000] ^= 1;
  auto truncated = package;
  truncated.resize(2999);
  auto changed_comment = minisig;
  changed_comment.replace(changed_comment.find("0.0.13"), 6, "9.9.99");
  auto changed_untrusted = minisig;
  changed_untrusted.replace(0, 30, "untrusted comment: anything el");

  // The other key's Ed25519 key under the test key's id: only the signature check can tell.
  auto impostor =
      parse_public_key(testing::base64_text(testing::fixture_text("updates/other.pub")));
  ASSERT_TRUE(impostor);
  impostor->id = test_key().id;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string minisig;
    PublicKey key;
    std::string error;
  };
  const Case cases[] = {
      {"changed byte", flipped, minisig, test_key(), "the package doesn't match its signature"},
      {"changed byte, legacy", flipped, legacy, test_key(),
       "the package doesn't match its signature"},
      {"truncated", truncated, minisig, test_key(), "the package doesn't match its signature"},
      {"empty", {}, minisig, test_key(), "the package doesn't match its signature"},
      {"signed by another key", package, other, test_key(),
       "the package was signed with another key"},
      {"another key with our id", package, minisig, *impostor,
       "the package doesn't match its signature"},
      {"trusted comment changed", package, changed_comment, test_key(),
       "the signature's trusted comment doesn't match it"},
      {"not a signature", package, "hello", test_key(), "the package's signature is malformed"},
      {"signature line cut", package, minisig.substr(0, 120), test_key(),
       "the package's signature is malformed"},
  };
  for (const auto& c : cases) {
    auto verified = verify_package(c.bytes, c.minisig, c.key);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error(), c.error) << c.what;
  }
  // The untrusted comment is not signed; changing it changes nothing.
  EXPECT_TRUE(verify_package(package, changed_untrusted, test_key()));
}

TEST(Updater, RefusesASettingItCantUse) {
  const std::string key = testing::test_update_key();
  struct Case {
    UpdaterSettings settings;
    std::string error;
  };
  const Case cases[] = {
      {{.config = {.endpoints = {}, .pubkey = key}, .current_version = "1.0.0"},
       "no update manifest address is configured"},
      {{.config = {.endpoints = {"ftp://x.example/latest.json"}, .pubkey = key},
        .current_version = "1.0.0"},
       "the update manifest address ftp://x.example/latest.json isn't a web address"},
      {{.config = {.endpoints = {"https://x.example/latest.json"}, .pubkey = "AAAA"},
        .current_version = "1.0.0"},
       "the update key isn't a minisign public key"},
      {{.config = {.endpoints = {"https://x.example/latest.json"}, .pubkey = key},
        .current_version = "one"},
       "the running version one isn't a semantic version"},
  };
  for (const auto& c : cases) {
    auto updater = Updater::build(c.settings);
    ASSERT_FALSE(updater) << c.error;
    EXPECT_EQ(updater.error(), c.error);
  }
  EXPECT_TRUE(Updater::build(
      {.config = context::updater_config(), .current_version = std::string(context::VERSION)}));
}

}  // namespace
}  // namespace mirl
