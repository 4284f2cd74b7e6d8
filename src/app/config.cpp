#include "app/config.h"

#include "base/buildinfo.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/log.h"

namespace kp {

std::string defaultUpdateURL() { return KP_DEFAULT_UPDATE_URL; }
std::string defaultBackendHost() { return KP_DEFAULT_BACKEND_HOST; }
std::string retiredTestHost() { return KP_RETIRED_TEST_HOST; }

Config loadConfig(const std::string& dir) {
  std::string data;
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
  if (startsWith(data, "\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string err = json::decode(data, c);
  if (!err.empty()) logf("config.json: ошибка разбора: {}", oneLine(err));
  if (c.syncIntervalSec < 10) c.syncIntervalSec = 60;
  if (c.fit != "fill" && c.fit != "contain" && c.fit != "cover") c.fit = "contain";
  if (c.port < 1 || c.port > 65535) c.port = 17895;
  if (c.browserMemoryLimitMb < 0) c.browserMemoryLimitMb = 0;
  if (c.updateURL.empty()) c.updateURL = defaultUpdateURL();
  c.server = migrateURL(c.server);
  c.updateURL = migrateURL(c.updateURL);
  return c;
}

std::string migrateURL(const std::string& address) {
  auto u = parseUrl(trimSpace(address));
  if (!u || !equalFoldAscii(u->host, retiredTestHost())) return address;
  Url m = *u;
  m.scheme = "https";
  m.host = defaultBackendHost();
  m.hasAuthority = true;
  return m.toString();
}

}  // namespace kp
