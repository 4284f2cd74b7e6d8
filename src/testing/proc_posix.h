// Test support: a started program's state as /proc shows it (Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "testing/testutil.h"

namespace kp::testing {

// Waits until the process sleeps (state S) at two readings in a row, 20 ms
// apart: a program just started has then done loading (the loader opens its
// libraries on the first free descriptors after the exec and closes them).
// False when that did not happen within the limit.
inline bool waitUntilAsleep(int64_t pid,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (int calm = 0; std::chrono::steady_clock::now() < end;) {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    bool asleep = paren != std::string::npos && stat.compare(paren + 2, 1, "S") == 0;
    calm = asleep ? calm + 1 : 0;
    if (calm == 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kp::testing
