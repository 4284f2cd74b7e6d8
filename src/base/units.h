// Units of size used across the program.
#pragma once

#include <cstdint>

namespace kp {

inline constexpr int64_t kMiB = 1024 * 1024;

}  // namespace kp
