#pragma once
// The application updater: reads the update manifest, compares versions, downloads the
// package for this platform and checks its minisign signature. Blocking; run it on the run
// time's blocking pool.

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_config.hpp"
#include "net/http.hpp"

namespace mirl {

inline constexpr std::string_view UPDATE_PLATFORM = "linux-x86_64";
inline constexpr std::size_t MAX_MANIFEST_SIZE = 256 * 1024;
inline constexpr std::size_t MAX_PACKAGE_SIZE = 512 * 1024 * 1024;
inline constexpr std::chrono::milliseconds MANIFEST_TIME_LIMIT = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds PACKAGE_TIME_LIMIT = std::chrono::minutes(20);

// Semantic-version precedence: build metadata is ignored, a pre-release sorts below its
// release, pre-release identifiers compare numerically or in ASCII order.
std::strong_ordering compare_versions(const context::SemVer& a, const context::SemVer& b);

// What the manifest offers for one platform.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // the package's .minisig text
};

// The manifest's entry for platform; the error says what is wrong with the manifest.
std::expected<UpdateOffer, std::string> read_manifest(std::string_view text,
                                                      std::string_view platform);

// A minisign public key: its id and the Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// From the Base64 of a minisign public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// Bytes whose signature was checked; only verify_package makes one, and its bytes never
// change afterwards, so what is installed is exactly what was verified.
class VerifiedPackage {
 public:
  std::span<const std::uint8_t> bytes() const { return *bytes_; }
  // The signature's trusted comment, which its global signature covers.
  const std::string& trusted_comment() const { return *trusted_comment_; }

 private:
  friend std::expected<VerifiedPackage, std::string> verify_package(std::vector<std::uint8_t>,
                                                                    std::string_view,
                                                                    const PublicKey&);
  VerifiedPackage(std::vector<std::uint8_t> bytes, std::string trusted_comment)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))),
        trusted_comment_(std::make_shared<const std::string>(std::move(trusted_comment))) {}
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::shared_ptr<const std::string> trusted_comment_;
};

// The trusted comment a release's signature carries: the package is that version for that
// platform, and no other.
std::string release_comment(std::string_view version, std::string_view platform);

// Checks a minisign signature (.minisig text): the key id, the signature of the bytes
// (prehashed "ED" or legacy "Ed") and the global signature over the trusted comment.
std::expected<VerifiedPackage, std::string> verify_package(std::vector<std::uint8_t> bytes,
                                                           std::string_view minisig,
                                                           const PublicKey& key);

struct UpdaterSettings {
  context::UpdaterConfig config;
  // The program file whose folder an update replaces; empty: the running program's.
  std::filesystem::path program;
  std::string current_version;
  std::string platform = std::string(UPDATE_PLATFORM);
  std::size_t max_manifest = MAX_MANIFEST_SIZE;
  std::size_t max_package = MAX_PACKAGE_SIZE;
  std::chrono::milliseconds manifest_limit = MANIFEST_TIME_LIMIT;
  std::chrono::milliseconds package_limit = PACKAGE_TIME_LIMIT;
};

class Updater {
 public:
  // Fails when the key, an endpoint or the current version can't be used.
  static std::expected<Updater, std::string> build(UpdaterSettings settings);

  // The manifest's offer when it is newer than the running version, else none.
  std::expected<std::optional<UpdateOffer>, std::string> check() const;
  // The offer's package, its signature checked and naming the offered version and this
  // platform, so an older signed release can't be offered as a newer one.
  std::expected<VerifiedPackage, std::string> download(const UpdateOffer& offer) const;

 private:
  Updater(UpdaterSettings settings, PublicKey key, context::SemVer current);
  UpdaterSettings settings_;
  PublicKey key_;
  context::SemVer current_;
  net::HttpClient manifest_client_;
  net::HttpClient package_client_;
};

}  // namespace mirl
