// config.json beside the executable: the administrator's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kp {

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
      field("browser_memory_limit_mb", &Config::browserMemoryLimitMb));
};
