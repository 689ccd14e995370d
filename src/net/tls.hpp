#pragma once

namespace mirl::net {

// Installs the process-wide TLS and HTTP transfer set-up; false when it was already done,
// which callers ignore.
bool install_tls_provider();

}  // namespace mirl::net
