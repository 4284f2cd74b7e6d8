/*
 * Turns durations and local times into text by integer arithmetic, with no floating-point
 * rounding. Durations are split by size, and fracText supplies the decimal part of every unit
 * above nanoseconds. Both time formats start from os::localTime, and the RFC 3339 one derives the
 * UTC offset from that result.
 */
#include "platform/timefmt.h"

#include <fmt/format.h>

#include "platform/os.h"

namespace kp {

namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped (Go's fmtFrac + fmtInt).
std::string fracText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    // Digits come lowest first, hence the insertion at the front. For v = 1500 and prec = 3, the
    // two zeros are skipped, 5 is kept and v ends as 1, giving "1.5".
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding 1 before negating keeps the smallest int64_t, whose negation would overflow, within
  // range.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = fracText(u, 3) + "µs";
    else
      out = fracText(u, 6) + "ms";
  } else {
    // For 3723.5 s the remainder gives "3.5s" and the 62 whole minutes become 1 h 2 m: "1h2m3.5s".
    std::string secs = fracText(u % 60000000000ULL, 9) + "s";
    uint64_t mins = u / 60000000000ULL;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      secs = std::to_string(mins) + "m" + secs;
      if (hours > 0) secs = std::to_string(hours) + "h" + secs;
    }
    out = secs;
  }
  return neg ? "-" + out : out;
}

std::string formatDotted(std::time_t t) {
  std::tm tm = os::localTime(t);
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}:{:02d}", tm.tm_mday, tm.tm_mon + 1,
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatRFC3339Local(std::time_t t) {
  std::tm tm = os::localTime(t);
  // The offset is the local wall time read as if it were UTC, minus the time.
  using namespace std::chrono;
  auto day = sys_days(year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                      std::chrono::day(static_cast<unsigned>(tm.tm_mday)));
  int64_t wall = duration_cast<seconds>(day.time_since_epoch()).count() + tm.tm_hour * 3600 +
                 tm.tm_min * 60 + tm.tm_sec;
  int64_t offset = wall - static_cast<int64_t>(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that both fields divide as positive numbers: -19800 gives 5 and
  // 30, printed "-05:30".
  int64_t a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
}

}  // namespace kp
