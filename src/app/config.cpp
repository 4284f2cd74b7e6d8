/*
 * Loads config.json and corrects its values, so that a missing or malformed file still gives a
 * complete Config. loadConfig() reads the text; parseConfig() decodes it over the defaults,
 * replaces values outside their ranges, moves addresses off the retired host and derives the
 * download window. Clock times are handled as minutes after midnight.
 */
#include "app/config.h"

#include <fmt/format.h>

#include "base/buildinfo.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/log.h"

namespace kp {

std::string defaultUpdateURL() { return KP_DEFAULT_UPDATE_URL; }
std::string defaultBackendHost() { return KP_DEFAULT_BACKEND_HOST; }
std::string retiredTestHost() { return KP_RETIRED_TEST_HOST; }

namespace {

// "H:MM" or "HH:MM" as minutes after midnight; -1 when it is not one.
int clockMinutes(std::string_view t) {
  auto colon = t.find(':');
  // One or two characters before the colon and exactly two after it; this also keeps the sums
  // below small.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || t.size() != colon + 3) return -1;
  int v[2] = {0, 0};
  std::string_view parts[2] = {t.substr(0, colon), t.substr(colon + 1)};
  for (int i = 0; i < 2; ++i)
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return -1;
      v[i] = v[i] * 10 + (c - '0');
    }
  // Hour 24 passes only as 24:00, which gives 1440.
  if (v[1] > 59 || v[0] > 24 || (v[0] == 24 && v[1] != 0)) return -1;
  return v[0] * 60 + v[1];
}

}  // namespace

std::optional<DayWindow> parseDayWindow(std::string_view text) {
  text = trimSpace(text);
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  int from = clockMinutes(trimSpace(text.substr(0, dash)));
  int to = clockMinutes(trimSpace(text.substr(dash + 1)));
  // 24:00 may end a window but not start one. "22:00-6:00" gives 1320 and 360, a window past
  // midnight.
  if (from < 0 || to < 0 || from == 1440) return std::nullopt;
  if (from == to) return std::nullopt;
  return DayWindow{from, to};
}

std::string formatDayWindow(const DayWindow& w) {
  return fmt::format("{:02}:{:02}-{:02}:{:02}", w.from / 60, w.from % 60, w.to / 60, w.to % 60);
}

int64_t Config::downloadBytesPerSec() const {
  // Beyond 10 Gbit/s there is nothing to limit.
  if (downloadKbps <= 0 || downloadKbps > 10'000'000) return 0;
  // The bound above keeps the product from overflowing; 1000 kbit/s gives 125000 bytes.
  return downloadKbps * 1000 / 8;
}

Config loadConfig(const std::string& dir) {
  std::string data;
  // An unreadable file is not logged; defaults are used.
  if (!readFile(joinPath(dir, "config.json"), &data)) {
    Config c;
    c.updateURL = defaultUpdateURL();
    return c;
  }
  return parseConfig(data);
}

Config parseConfig(std::string_view data) {
  Config c;
  c.updateURL = defaultUpdateURL();
  // Drops a UTF-8 byte order mark, which is not part of the JSON text.
  if (startsWith(data, "\xEF\xBB\xBF")) data.remove_prefix(3);
  // A parse error does not end the function: the corrections below still run on what c holds.
  if (Status st = json::decode(data, c); !st)
    logf("config.json: ошибка разбора: {}", oneLine(st.message()));
  // Too short an interval becomes the default 60, not the minimum 10.
  if (c.syncIntervalSec < 10) c.syncIntervalSec = 60;
  if (c.fit != "fill" && c.fit != "contain" && c.fit != "cover") c.fit = "contain";
  if (c.port < 1 || c.port > 65535) c.port = 17895;
  if (c.browserMemoryLimitMb < 0) c.browserMemoryLimitMb = 0;
  if (c.updateURL.empty()) c.updateURL = defaultUpdateURL();
  c.server = migrateURL(c.server);
  c.updateURL = migrateURL(c.updateURL);
  if (!trimSpace(c.downloadHours).empty()) {
    // Malformed hours leave the window empty, so downloads are not restricted.
    c.downloadWindow = parseDayWindow(c.downloadHours);
    if (!c.downloadWindow)
      logf("config.json: download_hours «{}» не в виде ЧЧ:ММ-ЧЧ:ММ — загружаю в любое время",
           oneLine(c.downloadHours));
  }
  if (c.downloadKbps < 0) c.downloadKbps = 0;
  return c;
}

std::string migrateURL(const std::string& address) {
  auto u = parseUrl(trimSpace(address));
  // Any other address, even one that does not parse, is returned exactly as given, spaces
  // included.
  if (!u || !equalFoldAscii(u->host, retiredTestHost())) return address;
  Url m = *u;
  m.scheme = "https";
  m.host = defaultBackendHost();
  m.hasAuthority = true;
  return m.toString();
}

}  // namespace kp
