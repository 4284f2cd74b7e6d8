// Random values from the cryptographic generator (libgcrypt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kp {

// n bytes from the cryptographic generator.
std::string randomBytes(size_t n);

// A uniformly distributed integer in [0, bound), without modulo bias.
// A bound of 0 or 1 gives 0.
uint64_t randomUniform(uint64_t bound);

}  // namespace kp
