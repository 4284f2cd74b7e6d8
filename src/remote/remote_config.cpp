#include "remote/remote_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "platform/os.h"
#include "remote/tzdb.h"

namespace kp {

namespace {

constexpr int kDayMinutes = 1440;

bool hasSevenDays(const RemoteConfig& rc) { return rc.hours && rc.hours->size() == 7; }

// Whether some [from, to] of a day list satisfies the test; intervals that do
// not have exactly two numbers are skipped.
template <class Pred>
bool anyInterval(const std::vector<std::vector<int64_t>>& day, Pred pred) {
  return std::any_of(day.begin(), day.end(), [&](const std::vector<int64_t>& iv) {
    return iv.size() == 2 && pred(iv[0], iv[1]);
  });
}

}  // namespace

bool LEDArea::valid() const {
  return w >= 16 && w <= 7680 && h >= 16 && h <= 4320 && x >= 0 && y >= 0 && monitor >= 0 &&
         monitor <= 16;
}

std::string LEDArea::cssFit() const {
  if (fit == "crop") return "cover";
  if (fit == "stretch") return "fill";
  return "contain";
}

int RemoteConfig::volume() const {
  if (!rawVolume) return 100;
  return static_cast<int>(std::clamp<int64_t>(*rawVolume, 0, 100));
}

bool RemoteConfig::mutedAt(int minute) const {
  if (mute) return true;
  int from = hm(muteFrom), to = hm(muteTo);
  if (from < 0 || to < 0 || from == to) return false;
  if (from < to) return from <= minute && minute < to;
  return minute >= from || minute < to;  // across midnight
}

bool RemoteConfig::openAt(int weekday, int minute) const {
  if (!hasSevenDays(*this) || weekday < 0 || weekday > 6) return false;
  const auto& week = *hours;
  if (anyInterval(week[weekday],
                  [&](int64_t from, int64_t to) { return from <= minute && minute < to; }))
    return true;
  // The previous day's hours that run past midnight.
  return anyInterval(week[(weekday + 6) % 7], [&](int64_t, int64_t to) {
    return to > kDayMinutes && minute < to - kDayMinutes;
  });
}

bool RemoteConfig::blackAt(int weekday, int minute) const {
  if (!blackOutside || !hasSevenDays(*this)) return false;
  return !openAt(weekday, minute);
}

bool mutedAt(const RemoteConfig* rc, int minute) { return rc && rc->mutedAt(minute); }
bool openAt(const RemoteConfig* rc, int weekday, int minute) {
  return rc && rc->openAt(weekday, minute);
}
bool blackAt(const RemoteConfig* rc, int weekday, int minute) {
  return rc && rc->blackAt(weekday, minute);
}

bool nightAt(int minute) { return minute >= 3 * 60 && minute < 5 * 60; }

int hm(const std::optional<std::string>& text) {
  if (!text) return -1;
  std::string_view s = trimSpace(*text);
  size_t i = 0;
  auto number = [&](int* out) {
    size_t start = i;
    int64_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 1000000) n = n * 10 + (s[i] - '0');
      ++i;
    }
    *out = static_cast<int>(n);
    return i > start;
  };
  int h = 0, m = 0;
  if (!number(&h)) return -1;
  if (i >= s.size() || s[i] != ':') return -1;
  ++i;
  if (!number(&m)) return -1;
  if (h < 0 || h > 24 || m < 0 || m > 59) return -1;
  return h * 60 + m;
}

std::shared_ptr<const RemoteConfig> parseRemote(std::string_view raw) {
  std::string_view text = trimSpace(raw);
  if (text.empty() || text == "null") return nullptr;
  auto rc = std::make_shared<RemoteConfig>();
  // The record layer reads leniently and reports the first member of the
  // wrong type; here any such member makes the whole text unusable.
  if (!json::decode(text, *rc)) return nullptr;
  if (rc->area && !rc->area->valid()) rc->area.reset();
  return rc;
}

std::string encodeRemote(const RemoteConfig* rc) {
  if (!rc) return "null";
  return json::encodeCompact(*rc);
}

std::string zoneFor(const RemoteConfig* rc, std::string_view appZone) {
  if (rc && !rc->zone.empty()) return rc->zone;
  return std::string(appZone);
}

std::chrono::milliseconds clockOffsetFrom(int64_t serverMs, int64_t localMs) {
  const int64_t limit = kMaxClockOffset.count();
  int64_t d = 0;
  if (__builtin_sub_overflow(serverMs, localMs, &d)) d = serverMs > localMs ? limit : -limit;
  return std::chrono::milliseconds(std::clamp(d, -limit, limit));
}

PointTime pointNow(std::chrono::system_clock::time_point now, std::chrono::nanoseconds clockOffset,
                   std::string_view zone) {
  using namespace std::chrono;
  // Whole seconds and their rests are added apart, so that no sum overflows
  // whatever the two values are.
  const nanoseconds limit = kMaxClockOffset;
  auto split = [](nanoseconds d, int64_t* whole) {
    seconds s = duration_cast<seconds>(d);  // toward zero: never out of range
    *whole = s.count();
    return d - s;  // less than a second either way
  };
  int64_t nowS = 0, offS = 0;
  nanoseconds rest = split(duration_cast<nanoseconds>(now.time_since_epoch()), &nowS) +
                     split(std::clamp(clockOffset, -limit, limit), &offS);
  int64_t t = nowS + offS + floor<seconds>(rest).count();
  if (!zone.empty()) {
    if (auto z = tzdb::findZone(zone)) {
      tzdb::CivilTime c = tzdb::civilFromSeconds(t + z->at(t).utoff);
      return {c.weekday, c.hour * 60 + c.minute};
    }
  }
  std::tm tm = os::localTime(static_cast<std::time_t>(t));
  if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 ||
      tm.tm_min > 59) {
    // The system cannot tell its local time at that instant (Windows knows
    // none before 1970): UTC then.
    tzdb::CivilTime c = tzdb::civilFromSeconds(t);
    return {c.weekday, c.hour * 60 + c.minute};
  }
  return {(tm.tm_wday + 6) % 7, tm.tm_hour * 60 + tm.tm_min};
}

std::string describeRemote(const RemoteConfig* rc) {
  if (!rc) return "настройки из кабинета: нет (показ на весь экран)";
  std::string area = "на весь экран";
  if (rc->area) {
    const LEDArea& a = *rc->area;
    area = fmt::format("область {}×{} от {},{}, монитор {}, {}", a.w, a.h, a.x, a.y, a.monitor,
                       oneLine(a.fit));
  }
  bool muted = rc->mute || (rc->muteFrom && rc->muteTo);
  return fmt::format("настройки из кабинета: громкость {}, без звука {}, чёрный вне часов {}, {}",
                     rc->volume(), muted, rc->blackOutside, area);
}

}  // namespace kp
