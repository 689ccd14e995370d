// The entry of the HTTP module (net/http_transport.hpp).

#include "net/http_transport.hpp"

extern "C" [[gnu::visibility("default")]] const mirl::net::HttpTransport* mirl_http_transport() {
  return &mirl::net::linked_http_transport();
}
