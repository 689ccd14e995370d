// The signature library's part of an update check (desktop/update_tools.hpp).

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace mirl {

// True or false is the verification outcome; the error is returned only when the library cannot
// start.
std::expected<bool, std::string> ed25519_verify(std::span<const std::uint8_t, 64> signature,
                                                std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t, 32> key,
                                                bool prehashed) {
  static_assert(crypto_sign_BYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32);
  // sodium_init may be called again: it returns 1 when already started, and only a negative value
  // means failure.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium can't start"));
  if (!prehashed) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
  }
  // A prehashed signature covers the 64-byte unkeyed BLAKE2b digest of the message, not the
  // message itself.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
  return crypto_sign_verify_detached(signature.data(), digest.data(), digest.size(), key.data()) ==
         0;
}

}  // namespace mirl
