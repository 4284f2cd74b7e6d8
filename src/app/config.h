// config.json beside the executable: the administrator's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kp {

// A span of the day in minutes after midnight, from `from` up to (not
// including) `to` (1440 for 24:00); it runs past midnight when `to` is
// before `from`.
struct DayWindow {
  int from = 0;
  int to = 0;
  bool contains(int minute) const {
    return from < to ? minute >= from && minute < to : minute >= from || minute < to;
  }
  // Minutes from the start of `minute` to the window's end (1 to 1440, for a
  // minute inside it).
  int minutesLeft(int minute) const { return (to - minute + 1439) % 1440 + 1; }
  bool operator==(const DayWindow&) const = default;
};

// Reads "ЧЧ:ММ-ЧЧ:ММ" (hours 0-24, 24:00 only as the end; one-digit hours
// allowed; spaces around the dash allowed). nullopt when it is not such a
// text or both ends are the same minute (00:00-24:00 is the whole day).
std::optional<DayWindow> parseDayWindow(std::string_view text);
// "01:00-05:00".
std::string formatDayWindow(const DayWindow& w);

struct Config {
  std::string server;
  int64_t syncIntervalSec = 60;
  std::string fit = "contain";
  bool mute = false;
  std::optional<bool> autostart;
  std::string browser;
  std::vector<std::string> browserArgs;
  int64_t port = 17905;
  std::optional<bool> update;
  std::string updateURL;  // defaultUpdateURL() when read through loadConfig
  int64_t updateCheckSec = 0;
  bool updateImmediately = false;
  // Switch the display off while the point's opening hours keep the screen
  // black, and on again at opening.
  bool screenOffOutsideHours = false;
  // Video downloads start only in this span of the point's day
  // ("ЧЧ:ММ-ЧЧ:ММ"); empty: at any time.
  std::string downloadHours;
  // Downloads (videos and releases) receive at most this many kilobits per
  // second; 0: no limit.
  int64_t downloadKbps = 0;

  // Not read from the file: downloadHours as a window; nullopt when empty or
  // malformed (downloads at any time).
  std::optional<DayWindow> downloadWindow;
  // downloadKbps in bytes per second (0: no limit).
  int64_t downloadBytesPerSec() const;
  // The browser's memory limit in MB; 0: chosen by the player.
  int64_t browserMemoryLimitMb = 0;
};

// The default update manifest address (https, default backend host, the
// release channel of this platform).
std::string defaultUpdateURL();
std::string defaultBackendHost();
std::string retiredTestHost();

// Reads config.json from the folder. Never fails: problems end in defaults,
// a parse error is logged once.
Config loadConfig(const std::string& dir);
// The same rules applied to the text of a config.json.
Config parseConfig(std::string_view text);

// Replaces the retired test host by the default backend host (https).
std::string migrateURL(const std::string& address);

}  // namespace kp

template <>
struct kp::json::Fields<kp::Config> {
  static constexpr auto list = std::make_tuple(
      field("server", &Config::server), field("sync_interval_sec", &Config::syncIntervalSec),
      field("fit", &Config::fit), field("mute", &Config::mute),
      field("autostart", &Config::autostart), field("browser", &Config::browser),
      field("browser_args", &Config::browserArgs), field("port", &Config::port),
      field("update", &Config::update), field("update_url", &Config::updateURL),
      field("update_check_sec", &Config::updateCheckSec),
      field("update_immediately", &Config::updateImmediately),
      field("screen_off_outside_hours", &Config::screenOffOutsideHours),
      field("download_hours", &Config::downloadHours),
      field("download_kbps", &Config::downloadKbps),
      field("browser_memory_limit_mb", &Config::browserMemoryLimitMb));
};
