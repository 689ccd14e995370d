#include "net/tls.hpp"

#include <openssl/ssl.h>

#include <atomic>

namespace mirl::net {

bool install_tls_provider() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return true;
}

}  // namespace mirl::net
