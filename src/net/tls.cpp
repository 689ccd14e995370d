#include "net/tls.hpp"

#include <openssl/crypto.h>

#include <atomic>

namespace mirl::net {

bool install_tls_provider() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  // The library's core only. Its configuration, error texts and default provider load with the
  // first TLS connection (thread-safe in OpenSSL 3): about 1 MiB the first page never needs.
  OPENSSL_init_crypto(0, nullptr);
  return true;
}

}  // namespace mirl::net
