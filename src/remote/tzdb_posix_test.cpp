// The embedded zone reader against the C library reading the system's own zone
// files (the same tzdata the executable was built from).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "remote/tzdb.h"

namespace kp::tzdb {
namespace {

class TzEnv {
 public:
  TzEnv() {
    const char* old = getenv("TZ");
    if (old) saved_ = old;
  }
  ~TzEnv() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void use(const std::string& zone) {
    setenv("TZ", (":" + zone).c_str(), 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

struct View {
  long utoff;
  int64_t localMinute;  // minutes since 1970-01-01 00:00 local
  std::string abbr;
  bool operator==(const View&) const = default;
};

View libc(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  int64_t days = daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return {tm.tm_gmtoff, days * 1440 + tm.tm_hour * 60 + tm.tm_min, tm.tm_zone ? tm.tm_zone : ""};
}

View embedded(const Zone& z, int64_t t) {
  LocalType lt = z.at(t);
  CivilTime c = civilFromSeconds(t + lt.utoff);
  return {lt.utoff, daysFromCivil(c.year, c.month, c.day) * 1440 + c.hour * 60 + c.minute, lt.abbr};
}

std::ostream& operator<<(std::ostream& os, const View& v) {
  return os << "utoff " << v.utoff << " minute " << v.localMinute << " " << v.abbr;
}

TEST(TzdbDifferential, EveryZoneAgreesWithTheCLibrary) {
  const int64_t from = daysFromCivil(1970, 1, 1) * 86400;
  const int64_t to = daysFromCivil(2041, 1, 1) * 86400;
  // Samples every five days and a quarter (so that the hour of day drifts);
  // wherever the C library's offset changes between two samples, the change is
  // searched out to the second and both sides are compared. The embedded
  // file's own transitions are compared on both sides as well.
  const int64_t step = 5 * 86400 + 6 * 3600;
  auto started = std::chrono::steady_clock::now();
  TzEnv env;
  size_t zones = 0, checks = 0, changes = 0;
  for (const auto& name : zoneNames()) {
    auto zone = loadZone(name);
    ASSERT_TRUE(zone) << name;
    env.use(name);
    ++zones;
    int failures = 0;
    auto check = [&](int64_t t) {
      ++checks;
      View want = libc(t), got = embedded(*zone, t);
      if (want != got) {
        ADD_FAILURE() << name << " at " << t << ": C library " << want << ", embedded " << got;
        ++failures;
      }
      return want.utoff;
    };
    long prev = libc(from).utoff;
    for (int64_t t = from; t < to && failures < 3; t += step) {
      long cur = check(t);
      if (cur != prev) {
        int64_t lo = t - step, hi = t;  // offset(lo) == prev, offset(hi) != prev
        while (hi - lo > 1) {
          int64_t mid = lo + (hi - lo) / 2;
          (libc(mid).utoff == prev ? lo : hi) = mid;
        }
        check(hi - 1);
        check(hi);
        ++changes;
        prev = cur;
      }
    }
    for (int64_t t : zone->transitionTimes()) {
      if (t <= from || t >= to || failures >= 3) continue;
      check(t - 1);
      check(t);
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  EXPECT_GT(zones, 500u);
  EXPECT_GT(changes, 10000u);  // the search really ran into daylight-saving changes
  std::printf("%zu zones, %zu comparisons, %zu offset changes, %lld ms\n", zones, checks, changes,
              static_cast<long long>(ms));
}

}  // namespace
}  // namespace kp::tzdb
