// Text forms of durations and local times used in logs and documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace kp {

// Durations as Go writes them: 1h2m3.5s, 2m0s, 20s, 300ms, 1.5µs, 0s.
std::string formatDuration(std::chrono::nanoseconds d);

// Local time of this computer as "02.01.2006 15:04:05".
std::string formatDotted(std::time_t t);

}  // namespace kp
