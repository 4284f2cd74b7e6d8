// The IANA time-zone database carried inside the executable.
//
// The zone files of the build host are packed at build time
// (scripts/pack-tzdata.py); nothing of the operating system's zone data is read
// at run time, so zone names resolve the same way on every computer. The
// reader understands the binary zone format of version 2 and later: 64-bit
// transition times, and the POSIX TZ rule in the file's footer for instants
// after the last transition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kp::tzdb {

// One kind of local time: offset east of UTC in seconds, daylight-saving flag
// and abbreviation ("MSK", "EDT", "+05").
struct LocalType {
  int32_t utoff = 0;
  bool isDst = false;
  std::string abbr;
};

// A transition day rule of a POSIX TZ string.
struct DayRule {
  enum Kind { kJulian1, kJulian0, kMonthWeekDay };
  Kind kind = kMonthWeekDay;
  int day = 0;          // Jn: 1..365 (no leap day); n: 0..365
  int month = 0;        // Mm.w.d
  int week = 0;         // 1..5, 5 = last
  int weekday = 0;      // 0 = Sunday
  int32_t time = 7200;  // seconds after local midnight, may be negative or past 24 h
};

// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
struct PosixRule {
  LocalType std;
  std::optional<LocalType> dst;  // absent: standard time all year
  DayRule start, end;            // used only with dst
};

// Parses a POSIX TZ rule; nullopt when it is malformed.
std::optional<PosixRule> parsePosixRule(std::string_view text);

// The local time type of a rule at a Unix instant.
LocalType ruleAt(const PosixRule& rule, int64_t unixSeconds);

class Zone {
 public:
  const std::string& name() const { return name_; }
  // The local time type in force at a Unix instant (seconds).
  LocalType at(int64_t unixSeconds) const;
  // The transition instants of the file (not those of the footer rule).
  const std::vector<int64_t>& transitionTimes() const { return times_; }

 private:
  friend Result<Zone> parseZone(std::string name, std::string_view data);
  std::string name_;
  std::vector<int64_t> times_;
  std::vector<uint8_t> typeOf_;  // per transition: index into types_
  std::vector<LocalType> types_;
  std::optional<PosixRule> rule_;  // for instants after the last transition
};

// Parses a binary zone file (version 2 or later).
Result<Zone> parseZone(std::string name, std::string_view data);

// The zone of an IANA name (case-sensitive, as in the database), or nullopt
// for an empty or unknown name.
std::optional<Zone> loadZone(std::string_view name);

// As loadZone, but parsed zones are kept for later calls. Thread-safe.
std::shared_ptr<const Zone> findZone(std::string_view name);

// Every name in the database (zones and links), in byte order.
std::vector<std::string> zoneNames();

// Broken-down local time.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 3;  // 0 = Monday .. 6 = Sunday
};

// Splits seconds since 1970-01-01 00:00 (of any clock: UTC or local) into
// calendar fields.
CivilTime civilFromSeconds(int64_t seconds);
// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
int64_t daysFromCivil(int year, int month, int day);

}  // namespace kp::tzdb
