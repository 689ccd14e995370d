#pragma once

namespace mirl::net {

// Installs the process-wide TLS set-up; false when it was already done, which callers ignore.
// HTTP transfers start their own on the first transfer (net/http_transport.hpp).
bool install_tls_provider();

}  // namespace mirl::net
