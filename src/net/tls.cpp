#include "net/tls.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>

namespace mirl::net {

bool install_tls_provider() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // Must run before any other thread exists: curl's global set-up is not thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return true;
}

}  // namespace mirl::net
