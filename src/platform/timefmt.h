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

// Local time of this computer to the second with its UTC offset, RFC 3339:
// "2025-03-01T04:12:33+03:00", with "Z" when the local zone is UTC.
std::string formatRFC3339Local(std::time_t t);

}  // namespace kp
