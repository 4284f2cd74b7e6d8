// The point's settings from the backend (volume, mute window, opening hours,
// time zone, LED area) and the time rules derived from them.
//
// A RemoteConfig, once published in App::remote, is never changed: a change
// replaces it whole, so a reader takes the reference under App::mu and reads
// the record after releasing the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kp {

struct App;

// A display area inside the monitor, for LED walls. Physical pixels.
struct LEDArea {
  int64_t x = 0;
  int64_t y = 0;
  int64_t w = 0;
  int64_t h = 0;
  std::string fit;      // "crop", "stretch", anything else: whole video with bars
  int64_t monitor = 0;  // counted from 1; 0 and 1 both mean the primary monitor

  // x, y at least 0; w 16..7680; h 16..4320; monitor 0..16.
  bool valid() const;
  // The CSS object-fit value: "cover", "fill" or "contain".
  std::string cssFit() const;
};

// Opening hours: 7 day lists (Monday first), each a list of [from, to] in
// minutes after that day's midnight; to may pass 1440 into the next day.
using WeekHours = std::vector<std::vector<std::vector<int64_t>>>;

struct RemoteConfig {
  int64_t v = 0;
  std::string zone;                     // IANA name; takes precedence over App::zone
  std::optional<int64_t> rawVolume;     // "volume": percent; use volume()
  bool mute = false;                    // sound off at all times
  std::optional<std::string> muteFrom;  // daily mute window, "22:00"
  std::optional<std::string> muteTo;    // its end (not muted any more)
  bool blackOutside = false;            // black screen outside `hours`
  std::optional<WeekHours> hours;
  std::optional<LEDArea> area;  // none: the whole screen

  // The volume in percent clamped to 0..100; 100 when not set.
  int volume() const;
  // Whether the sound is off at a minute of day (0..1439).
  bool mutedAt(int minute) const;
  // Whether the opening hours hold at a weekday (0 = Monday) and minute of day,
  // counting the previous day's hours that run past midnight.
  bool openAt(int weekday, int minute) const;
  // Whether the screen must be black: black_outside and not open, with exactly
  // 7 day lists.
  bool blackAt(int weekday, int minute) const;
};

// The same rules for "maybe no settings": all false without settings.
bool mutedAt(const RemoteConfig* rc, int minute);
bool openAt(const RemoteConfig* rc, int weekday, int minute);
bool blackAt(const RemoteConfig* rc, int weekday, int minute);

// Minutes after midnight of "h:mm" / "hh:mm" (24:00 is 1440), or -1 when the
// text is missing or not such a time. Text after the minutes is ignored.
int hm(const std::optional<std::string>& text);

// Reads the backend's `config` text. Empty text and null give no settings, as
// does text that is not JSON or has a member of the wrong type (a fraction
// for an integer, a string for a boolean). An area out of bounds is dropped
// alone.
std::shared_ptr<const RemoteConfig> parseRemote(std::string_view raw);

// Compact JSON of the settings, "null" for none; equal texts mean equal settings.
std::string encodeRemote(const RemoteConfig* rc);

// The zone name the time rules go by: the settings' zone when there are
// settings and it is not empty, else the playlist's zone (App::zone).
std::string zoneFor(const RemoteConfig* rc, std::string_view appZone);

// The point's weekday (0 = Monday .. 6 = Sunday) and minute of day (0..1439).
struct PointTime {
  int weekday = 0;
  int minute = 0;
  bool operator==(const PointTime&) const = default;
};

// The largest clock offset believed: a backend whose clock is more than a
// hundred years away from this computer's (or that sends microseconds where
// milliseconds belong) is taken as this far away.
inline constexpr std::chrono::milliseconds kMaxClockOffset{int64_t{36525} * 86400 *
                                                           1000};  // 100 years

// The backend's clock minus this computer's, both in Unix milliseconds,
// limited to kMaxClockOffset either way. Never overflows.
std::chrono::milliseconds clockOffsetFrom(int64_t serverMs, int64_t localMs);

// The point's local time: now corrected by the backend's clock offset
// (limited to kMaxClockOffset), in the named zone of the built-in database;
// in this computer's local zone when the name is empty or unknown.
PointTime pointNow(std::chrono::system_clock::time_point now, std::chrono::nanoseconds clockOffset,
                   std::string_view zone);

// Whether a minute of day (0..1439) lies in the night window, 03:00 to 04:59,
// when work that costs the picture a few seconds (an update's restart, a
// browser's restart) is done at a point without closed hours.
bool nightAt(int minute);

// The log line that describes the settings.
std::string describeRemote(const RemoteConfig* rc);

// ---- operations on the worker's App ---------------------------------------

// Takes the settings stored in remote.json, if any; nothing is logged. Called
// once while the App is built, before any task runs; takes App::mu.
void loadRemote(App& a);

// Applies the backend's `config` text and its server time (Unix milliseconds,
// 0 when not sent): refreshes the clock offset, and when the settings differ
// publishes them, writes or deletes remote.json and raises rev. Returns true
// when the settings changed. Takes App::mu.
bool setRemote(App& a, std::string_view raw, int64_t serverTimeMs);

// Logs the current settings in one line. Takes App::mu.
void logRemote(App& a);

// The point's settings and its local time at that moment. Takes App::mu.
struct PointMoment {
  std::shared_ptr<const RemoteConfig> rc;
  PointTime time;
};
PointMoment pointMoment(App& a, std::chrono::system_clock::time_point now);

// Whether the opening hours make the screen black at that moment, at the
// point's time (the page's black screen). Takes App::mu.
bool blackNow(App& a, std::chrono::system_clock::time_point now);

}  // namespace kp

template <>
struct kp::json::Fields<kp::LEDArea> {
  static constexpr auto list = std::make_tuple(
      field("x", &LEDArea::x), field("y", &LEDArea::y), field("w", &LEDArea::w),
      field("h", &LEDArea::h), field("fit", &LEDArea::fit), field("monitor", &LEDArea::monitor));
};

template <>
struct kp::json::Fields<kp::RemoteConfig> {
  static constexpr auto list = std::make_tuple(
      field("v", &RemoteConfig::v), field("zone", &RemoteConfig::zone),
      field("volume", &RemoteConfig::rawVolume), field("mute", &RemoteConfig::mute),
      field("mute_from", &RemoteConfig::muteFrom), field("mute_to", &RemoteConfig::muteTo),
      field("black_outside", &RemoteConfig::blackOutside), field("hours", &RemoteConfig::hours),
      field("area", &RemoteConfig::area));
};
