/*
 * Reads the update manifest, orders semantic versions and checks minisign signatures, and ties
 * these together in Updater. Updater::build parses the Base64 public key and refuses a
 * configuration with no endpoints, an endpoint that isn't http or https, or a running version that
 * isn't semantic. check() fetches the manifest from the endpoints in order and offers its package
 * only when the version is newer than the running one. download() fetches that package and has
 * verify_package check both of its signatures through the update tools. It then requires the
 * signed trusted comment to be exactly release_comment of the offered version and platform.
 */
#include "desktop/updater.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "desktop/update_tools.hpp"
#include "net/url.hpp"

namespace mirl {
namespace {

// The length of both signatures in a minisig: the one over the package and the global one over the
// trusted comment.
constexpr std::size_t SIGNATURE_SIZE = 64;  // Ed25519

// Maps a character of the standard alphabet to its six-bit value. Anything else, '=' and the
// URL-safe '-' and '_' included, gives -1, which decode_base64 refuses.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with its padding, strictly: no blanks, no bits left over.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t pending = 0;
  int bits = 0;
  std::size_t at = 0;
  for (; at < text.size() && text[at] != '='; ++at) {
    const int digit = base64_digit(text[at]);
    if (digit < 0) return std::nullopt;
    // Only the 12 low bits are kept. At most 6 bits wait before a digit is added, so no more than
    // 12 ever wait before a byte is taken.
    pending = ((pending << 6) | static_cast<std::uint32_t>(digit)) & 0xFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(pending >> bits));
    }
  }
  // Bits left over: 0 after a whole group of four digits, 4 after two, 2 after three, and 6 after
  // a lone digit, which can't form a byte and is refused. Any left-over bits must be zero; e.g.
  // "QQ==" gives 0x41 with the last four bits 0000.
  if (bits > 4 || (pending & ((1U << bits) - 1)) != 0) return std::nullopt;
  // The padding must be exactly bits/2 signs. "QQ==" has 4 bits left and two '=', so it passes;
  // "QQ" and "QQ=" fail.
  if (text.size() - at != static_cast<std::size_t>(bits / 2)) return std::nullopt;
  // Everything from the first '=' on must be '=' too, so no digit can follow the padding.
  for (; at < text.size(); ++at) {
    if (text[at] != '=') return std::nullopt;
  }
  return out;
}

// The lines of a small text file, with or without line ends after the last.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, which must outlive them. A trailing line end adds no empty
  // last line, but an empty line in the middle is kept; e.g. "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) {
    // Without leading zeros, the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below any alphanumeric one, e.g. "1" < "alpha".
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  // Otherwise byte order decides, so "Beta" < "alpha" because uppercase letters come first.
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // Having no pre-release ranks above having one: 1.0.0 > 1.0.0-rc.1. Two empty parts are equal.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // a release is above
  for (;;) {
    auto a_dot = a.find('.');
    auto b_dot = b.find('.');
    if (auto order = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0)
      return order;
    // When one side runs out of identifiers first, with all before equal, the longer one is
    // larger: "alpha" < "alpha.1".
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos)
      return (a_dot != std::string_view::npos) <=> (b_dot != std::string_view::npos);
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

// A missing field and a JSON null count alike: an error when required, else an empty string. Any
// other value that isn't a string is an error.
std::expected<std::string, std::string> text_field(const nlohmann::json& object,
                                                   std::string_view key, bool required) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    if (required) return std::unexpected("the update manifest has no " + std::string(key));
    return std::string();
  }
  if (!found->is_string())
    return std::unexpected("the update manifest's " + std::string(key) + " isn't a text");
  return found->get<std::string>();
}

bool web_address(std::string_view text) {
  auto url = net::parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https");
}

// Only status 200 succeeds. Any other status, other 2xx ones too, is an error that names it.
std::expected<net::HttpReply, std::string> fetch(const net::HttpClient& client,
                                                 const std::string& url, std::string_view what) {
  auto reply = client.send({.method = "GET", .url = url});
  if (!reply) return std::unexpected("can't fetch the " + std::string(what) + ": " + reply.error());
  if (reply->status != 200)
    return std::unexpected("the " + std::string(what) + " answered with status " +
                           std::to_string(reply->status));
  return reply;
}

}  // namespace

// Major, minor and patch compare numerically in that order. Only when all three match does the
// pre-release part decide.
std::strong_ordering compare_versions(const context::SemVer& a, const context::SemVer& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  return compare_pre(a.pre, b.pre);
}

std::expected<UpdateOffer, std::string> read_manifest(std::string_view text,
                                                      std::string_view platform) {
  // The false argument turns off exceptions, so malformed JSON comes back as a discarded value
  // instead of throwing.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return std::unexpected(std::string("the update manifest isn't a JSON object"));
  UpdateOffer offer;
  auto version = text_field(json, "version", true);
  if (!version) return std::unexpected(version.error());
  // check() later dereferences parse_semver of this string unchecked; this refusal guarantees it
  // has a value.
  if (!context::parse_semver(*version))
    return std::unexpected("the update manifest's version \"" + *version +
                           "\" isn't a semantic version");
  offer.version = std::move(*version);
  auto notes = text_field(json, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  offer.notes = std::move(*notes);
  auto date = text_field(json, "pub_date", false);
  if (!date) return std::unexpected(date.error());
  offer.pub_date = std::move(*date);

  auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object())
    return std::unexpected(std::string("the update manifest has no platforms"));
  // Only the entry for the given platform matters; entries for other platforms are never looked
  // at.
  auto entry = platforms->find(platform);
  if (entry == platforms->end())
    return std::unexpected("the update manifest has no package for " + std::string(platform));
  if (!entry->is_object())
    return std::unexpected("the update manifest's entry for " + std::string(platform) +
                           " isn't an object");
  auto url = text_field(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  if (!web_address(*url))
    return std::unexpected("the update manifest's package address isn't an http or https one");
  auto signature = text_field(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());
  // The field holds Base64 of the whole minisig text. verify_package splits the decoded text into
  // its lines.
  auto minisig = decode_base64(*signature);
  if (!minisig) return std::unexpected(std::string("the update manifest's signature isn't Base64"));
  offer.url = std::move(*url);
  offer.signature.assign(minisig->begin(), minisig->end());
  return offer;
}

// The decoded file must be exactly two lines, an untrusted comment and then Base64 of 42 bytes:
// "Ed", an 8-byte key id and the 32-byte key.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return std::unexpected(std::string("the update key isn't Base64"));
  auto lines = lines_of({reinterpret_cast<const char*>(file->data()), file->size()});
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string("the update key isn't a minisign public key"));
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("the update key isn't a minisign public key"));
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<VerifiedPackage, std::string> verify_package(std::vector<std::uint8_t> bytes,
                                                           std::string_view minisig,
                                                           const PublicKey& key) {
  // The tools are loaded first, so a module that can't load fails before the signature is parsed.
  auto tools = update_tools();
  if (!tools) return std::unexpected(tools.error());
  // Four lines: untrusted comment, Base64 signature of 74 bytes (2-byte algorithm, 8-byte key id,
  // 64-byte signature), trusted comment, and Base64 global signature of 64 bytes.
  auto lines = lines_of(minisig);
  const auto malformed = std::unexpected(std::string("the package's signature is malformed"));
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:")) return malformed;
  constexpr std::string_view TRUSTED = "trusted comment: ";
  if (!lines[2].starts_with(TRUSTED)) return malformed;
  auto signature = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!signature || signature->size() != 2 + 8 + SIGNATURE_SIZE || !global ||
      global->size() != SIGNATURE_SIZE)
    return malformed;

  const std::string_view algorithm(reinterpret_cast<const char*>(signature->data()), 2);
  // "ED" signs the BLAKE2b-512 digest of the package and "Ed" the bytes themselves; the prehashed
  // flag passed below is chosen by this tag.
  if (algorithm != "ED" && algorithm != "Ed")
    return std::unexpected(std::string("the package's signature uses an unknown algorithm"));
  // A key id other than the configured key's fails here, with its own message, before any
  // verification.
  if (!std::equal(key.id.begin(), key.id.end(), signature->begin() + 2))
    return std::unexpected(std::string("the package was signed with another key"));

  const std::span<const std::uint8_t, SIGNATURE_SIZE> sig(signature->data() + 10, SIGNATURE_SIZE);
  auto matches = (*tools)->ed25519_verify(sig, bytes, key.key, algorithm == "ED");
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return std::unexpected(std::string("the package doesn't match its signature"));

  auto comment = lines[2].substr(TRUSTED.size());
  // The global signature covers the 64 package-signature bytes followed by the trusted comment,
  // never prehashed. The comment is thereby bound to this signature and can't be moved to another
  // package.
  std::vector<std::uint8_t> signed_comment(sig.begin(), sig.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  const std::span<const std::uint8_t, SIGNATURE_SIZE> global_sig(global->data(), SIGNATURE_SIZE);
  auto comment_matches = (*tools)->ed25519_verify(global_sig, signed_comment, key.key, false);
  if (!comment_matches) return std::unexpected(comment_matches.error());
  if (!*comment_matches)
    return std::unexpected(std::string("the signature's trusted comment doesn't match it"));
  return VerifiedPackage(std::move(bytes), std::string(comment));
}

// E.g. release_comment("1.2.0", p) gives "mirl-desktop 1.2.0 " followed by p, which download()
// compares with the signed comment.
std::string release_comment(std::string_view version, std::string_view platform) {
  return "mirl-desktop " + std::string(version) + " " + std::string(platform);
}

// The clients read settings_, not the moved-from parameter, so settings_ must stay declared before
// them. The manifest and the package each get their own client and limits.
Updater::Updater(UpdaterSettings settings, PublicKey key, context::SemVer current)
    : settings_(std::move(settings)),
      key_(key),
      current_(std::move(current)),
      manifest_client_(settings_.manifest_limit, settings_.max_manifest),
      package_client_(settings_.package_limit, settings_.max_package) {}

std::expected<Updater, std::string> Updater::build(UpdaterSettings settings) {
  auto key = parse_public_key(settings.config.pubkey);
  if (!key) return std::unexpected(key.error());
  if (settings.config.endpoints.empty())
    return std::unexpected(std::string("no update manifest address is configured"));
  for (const auto& endpoint : settings.config.endpoints) {
    if (!web_address(endpoint))
      return std::unexpected("the update manifest address " + endpoint + " isn't a web address");
  }
  auto current = context::parse_semver(settings.current_version);
  if (!current)
    return std::unexpected("the running version " + settings.current_version +
                           " isn't a semantic version");
  return Updater(std::move(settings), *key, std::move(*current));
}

// Endpoints are tried in order, and only a failed fetch moves on to the next. A manifest that
// arrived but can't be read ends the check with its own error.
std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
  std::string failure;
  for (const auto& endpoint : settings_.config.endpoints) {
    auto reply = fetch(manifest_client_, endpoint, "update manifest");
    if (!reply) {
      failure = reply.error();
      continue;
    }
    auto offer = read_manifest(reply->body_text(), settings_.platform);
    if (!offer) return std::unexpected(offer.error());
    // A version equal to the running one, or lower, gives no offer but no error either.
    if (compare_versions(*context::parse_semver(offer->version), current_) <= 0)
      return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(std::move(*offer));
  }
  // Reached only when every fetch failed; the error is the last endpoint's.
  return std::unexpected(failure);
}

std::expected<VerifiedPackage, std::string> Updater::download(const UpdateOffer& offer) const {
  auto reply = fetch(package_client_, offer.url, "update package");
  if (!reply) return std::unexpected(reply.error());
  auto package = verify_package(std::move(reply->body), offer.signature, key_);
  if (!package) return package;
  const std::string wanted = release_comment(offer.version, settings_.platform);
  // A package correctly signed for another version or platform is refused here, so an older signed
  // release can't be offered as this one.
  if (package->trusted_comment() != wanted)
    return std::unexpected("the package is signed as \"" + package->trusted_comment() +
                           "\", not as \"" + wanted + "\"");
  return package;
}

}  // namespace mirl
