#pragma once
// This computer's server: the key it is started with.

#include <string>

namespace mirl {

// 32 lowercase hexadecimal digits from two 64-bit numbers of the system's random source.
std::string new_local_key();

}  // namespace mirl
