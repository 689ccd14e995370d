#include "services/local.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <format>
#include <random>

namespace mirl {

namespace {

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // getrandom is missing only on very old kernels; the device file is the same source.
      std::random_device device;
      return (static_cast<std::uint64_t>(device()) << 32) | device();
    }
    filled += static_cast<std::size_t>(got);
  }
  return value;
}

}  // namespace

std::string new_local_key() { return std::format("{:016x}{:016x}", random_u64(), random_u64()); }

}  // namespace mirl
