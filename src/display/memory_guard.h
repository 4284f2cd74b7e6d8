// The browser's memory guard: the memory of the player's browser processes is
// taken every few minutes and logged once an hour; past its limit the browser
// is restarted at the next moment that costs no picture (a black screen by
// the opening hours, else the night window), and at once only when the
// machine itself is about to run out of memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/units.h"
#include "platform/process_memory.h"
#include "remote/remote_config.h"

namespace kp {

// The guard's timings. Tests shorten them; the program uses these.
struct MemoryGuardTimings {
  std::chrono::milliseconds sample{std::chrono::minutes(5)};  // how often memory is taken
  std::chrono::milliseconds report{std::chrono::hours(1)};    // how often it is logged
  std::chrono::milliseconds settle{std::chrono::hours(1)};    // after a launch: settled level
  // While a restart waits for its moment: how often the moment is looked
  // for, so that it comes soon after the black screen or the night begins.
  std::chrono::milliseconds waiting{std::chrono::minutes(1)};
};

// The limits. The browser's limit is the configured one, or else the larger
// of the floor and the settled level (the first sample at least `settle`
// after the launch) times the factor.
struct MemoryLimits {
  uint64_t configured = 0;  // browser_memory_limit_mb in bytes; 0: automatic
  uint64_t floor = 1536 * kMiB;
  int settledFactor = 3;
  // The machine is about to run out of memory when what it has available is
  // below lowMemory or below lowMemoryPercent of all it has.
  uint64_t lowMemory = 256 * kMiB;
  int lowMemoryPercent = 5;
};

// The limits of the program for the configured limit in MB (0 or less:
// automatic).
MemoryLimits memoryLimits(int64_t configuredMb);

// The browser processes of the player's profile together.
struct BrowserMemory {
  uint64_t bytes = 0;
  int processes = 0;
};

// What a sample decides: nothing to do (under the limit, or the memory not
// known), wait for a moment that costs no picture, or restart the browser
// now; with why (for a restart, the reason of the reopening's log line).
struct MemoryVerdict {
  enum class Act { keep, wait, restart };
  Act act = Act::keep;
  std::string reason;
  bool restart() const { return act == Act::restart; }
};

// The decisions, one sample at a time, on the times given (a scripted clock
// in tests). Logs the memory once per report period and, once per launch,
// the first wait with its reason.
class MemoryGuard {
 public:
  using Steady = std::chrono::steady_clock::time_point;

  MemoryGuard(const MemoryLimits& limits, const MemoryGuardTimings& timings, Steady start);

  // A browser was launched at t: its level settles anew.
  void launched(Steady t);
  // Whether a sample is due at t.
  bool due(Steady t) const { return t >= next_; }
  // A sample at t: the browser's memory (an error when the processes could
  // not be read), the machine's (none when unknown), and the point's time
  // and settings at that moment.
  MemoryVerdict sample(Steady t, const Result<BrowserMemory>& browser,
                       const std::optional<os::SystemMemory>& system, PointTime point,
                       const RemoteConfig* rc);
  // The limit in force.
  uint64_t limit() const;

 private:
  bool lowOnMemory(const os::SystemMemory& m) const;

  MemoryLimits limits_;
  const MemoryGuardTimings& timings_;
  Steady launch_;
  Steady next_;
  Steady lastReport_;
  std::optional<uint64_t> settled_;
  std::optional<uint64_t> over_;  // the highest reading past the limit since the launch
  bool waitingLogged_ = false;
};

// Minutes from the point's time to the next minute that the opening hours
// make black, within the next 24 hours (0: black now); none when there is no
// such minute.
std::optional<int> minutesToBlack(const RemoteConfig* rc, PointTime point);

}  // namespace kp
