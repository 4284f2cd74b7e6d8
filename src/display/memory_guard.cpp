/*
 * Turns each memory sample into keep, wait or restart. A reading above limit() is remembered in
 * over_, and from then on free system memory is weighed first, then the next black minute, then
 * the night window. sample() also sets when the next one is due, and launched() drops what was
 * learned about the previous browser.
 */
#include "display/memory_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/log.h"

namespace kp {

namespace {

constexpr int kDay = 24 * 60;

// Rounds to the nearest MiB, so a reading slightly over the limit can be logged with the same
// number as the limit.
uint64_t mb(uint64_t bytes) { return (bytes + kMiB / 2) / kMiB; }

std::string hhmm(int minute) { return fmt::format("{:02}:{:02}", minute / 60, minute % 60); }

}  // namespace

MemoryLimits memoryLimits(int64_t configuredMb) {
  MemoryLimits l;
  // Anything beyond a petabyte is taken as "no limit worth the name".
  constexpr int64_t kMaxMb = int64_t{1} << 30;
  // Clamped before multiplying: 2^30 MB is 2^50 bytes, which fits, while a huge setting multiplied
  // first could wrap round to a tiny limit.
  if (configuredMb > 0) l.configured = static_cast<uint64_t>(std::min(configuredMb, kMaxMb)) * kMiB;
  return l;
}

std::optional<int> minutesToBlack(const RemoteConfig* rc, PointTime point) {
  // From Wednesday (2) 23:30, minute 1410, k = 30 gives m = 1440, which is weekday 3, minute 0:
  // Thursday midnight.
  for (int k = 0; k < kDay; ++k) {
    int m = point.minute + k;
    int weekday = (point.weekday + m / kDay) % 7;
    if (blackAt(rc, weekday, m % kDay)) return k;
  }
  return std::nullopt;
}

// The timings are kept by reference and must outlive the guard.
MemoryGuard::MemoryGuard(const MemoryLimits& limits, const MemoryGuardTimings& timings,
                         Steady start)
    : limits_(limits),
      timings_(timings),
      launch_(start),
      next_(start + timings.sample),
      lastReport_(start) {}

// The sampling and report times are left alone, so the hourly line keeps its pace across restarts.
void MemoryGuard::launched(Steady t) {
  launch_ = t;
  settled_.reset();
  over_.reset();
  waitingLogged_ = false;
}

uint64_t MemoryGuard::limit() const {
  if (limits_.configured > 0) return limits_.configured;
  if (!settled_) return limits_.floor;
  uint64_t factor = static_cast<uint64_t>(std::max(limits_.settledFactor, 1));
  // The division tests for overflow before multiplying; the factor is at least 1, so it never
  // divides by zero.
  uint64_t scaled = *settled_ > std::numeric_limits<uint64_t>::max() / factor
                        ? std::numeric_limits<uint64_t>::max()
                        : *settled_ * factor;
  return std::max(limits_.floor, scaled);
}

bool MemoryGuard::lowOnMemory(const os::SystemMemory& m) const {
  if (m.total == 0) return false;
  // Of 16384 MB, 5% is about 819 MB, so 800 MB is low although it is above the fixed 256 MB.
  return m.available < limits_.lowMemory ||
         m.available < m.total / 100 * static_cast<uint64_t>(limits_.lowMemoryPercent);
}

MemoryVerdict MemoryGuard::sample(Steady t, const Result<BrowserMemory>& browser,
                                  const std::optional<os::SystemMemory>& system, PointTime point,
                                  const RemoteConfig* rc) {
  next_ = t + timings_.sample;
  // Settled before limit() is used below, so this reading is already judged by the new limit.
  if (browser && !settled_ && t - launch_ >= timings_.settle) settled_ = browser->bytes;
  if (t - lastReport_ >= timings_.report) {
    lastReport_ = t;
    if (browser) {
      logf("память браузера: {} МБ, процессов: {} (предел {} МБ)", mb(browser->bytes),
           browser->processes, mb(limit()));
    } else {
      logf("память браузера не прочитать: {}", browser.error().message);
    }
  }
  // A browser once past its limit stays due for a restart until it gets one,
  // even when a later reading is lower: a black screen frees the memory of
  // the picture, and playing takes it again.
  if (browser && browser->bytes > limit()) over_ = std::max(over_.value_or(0), browser->bytes);
  // The limit can rise after a reading was noted: 1600 MB is over the 1536 MB floor, but not over
  // 2100 MB once the level settles at 700 MB.
  if (over_ && *over_ <= limit()) over_.reset();
  if (!over_) return {};

  std::string over =
      fmt::format("память браузера {} МБ больше предела {} МБ", mb(*over_), mb(limit()));
  using Act = MemoryVerdict::Act;
  if (system && lowOnMemory(*system))
    return {Act::restart, fmt::format("{}, а свободной памяти в системе осталось {} МБ из {} МБ",
                                      over, mb(system->available), mb(system->total))};
  std::optional<int> toBlack = minutesToBlack(rc, point);
  if (toBlack == 0) return {Act::restart, over + ", экран сейчас чёрный"};
  if (!toBlack && nightAt(point.minute))
    return {Act::restart, over + ", ночное время (03:00–05:00)"};
  std::string when = toBlack
                         ? "с началом чёрного экрана в " + hhmm((point.minute + *toBlack) % kDay)
                         : std::string("ночью, между 03:00 и 05:00");
  MemoryVerdict wait{Act::wait, fmt::format("{} — браузер будет перезапущен {}", over, when)};
  // Replaces the time set at the top; the minimum keeps waiting from ever slowing the sampling.
  next_ = t + std::min(timings_.sample, timings_.waiting);
  if (!waitingLogged_) {
    waitingLogged_ = true;
    logLine(wait.reason);
  }
  return wait;
}

}  // namespace kp
