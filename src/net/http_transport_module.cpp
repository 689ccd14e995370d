// The program's HTTP transport: its module, loaded on the first transfer.

#include <atomic>

#include "net/http_transport.hpp"

namespace mirl::net {

std::expected<const HttpTransport*, std::string> http_transport() {
  static std::atomic<const HttpTransport*> loaded{nullptr};
  if (const auto* transport = loaded.load(std::memory_order_acquire)) return transport;
  // The loader makes first loads at once wait for one another, and the module hands out one
  // table; a failed load is tried again at the next transfer.
  auto transport = load_http_transport();
  if (!transport) return std::unexpected(transport.error());
  loaded.store(*transport, std::memory_order_release);
  return *transport;
}

}  // namespace mirl::net
