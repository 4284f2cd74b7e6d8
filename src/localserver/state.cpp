#include "base/url.h"
#include "localserver/state.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app.h"
#include "app/globals.h"
#include "base/json.h"
#include "localserver/media.h"
#include "platform/timefmt.h"
#include "remote/monitors.h"
#include "remote/remote_config.h"

namespace kp {

std::string mediaSrc(std::string_view local) { return "/media/" + percentEncode(local, media::kLinkKeeps); }

std::string areaMonitorLine(const std::vector<Monitor>& monitors, int64_t n) {
  auto m = monitorByNumber(monitors, n);
  if (!m) return {};
  return fmt::format("{}×{}, масштаб {}%", m->W, m->H, m->scalePct());
}

namespace {

// The items member's value: one stateItem per item, in order.
std::string itemsJson(const std::vector<Item>& items) {
  json::Value list = json::Value::array();
  for (const Item& it : items) {
    json::Value e = json::Value::object();
    e["id"] = it.id;
    e["label"] = it.label;
    e["src"] = mediaSrc(it.local);
    e["time_start"] = it.timeStart;
    e["time_end"] = it.timeEnd;
    list.push_back(std::move(e));
  }
  return json::dump(list, -1);
}

}  // namespace

std::string handleState(App& app) {
  app.beat();

  // The item list is encoded once per rev and kept; everything else is
  // copied under one short hold of the lock and written after it is released.
  std::lock_guard<std::mutex> page(app.pageItems.mu);
  State st;
  std::optional<std::vector<Item>> fresh;
  bool online = false;
  TimePoint lastSync{};
  std::string lastError, progress, updateNote;
  bool needPair = false;
  int64_t rev = 0;
  std::shared_ptr<const RemoteConfig> remote;
  std::chrono::nanoseconds clockOffset{0};
  std::string appZone;
  {
    std::lock_guard<std::mutex> lk(app.mu);
    st = app.state;
    rev = app.rev;
    if (rev != app.pageItems.rev) fresh = app.items ? *app.items : std::vector<Item>{};
    online = app.online;
    lastSync = app.lastSync;
    lastError = app.lastError;
    progress = app.progress;
    needPair = app.needPair;
    updateNote = app.updateNote;
    // A published RemoteConfig is never changed, so the reference is enough.
    remote = app.remote;
    clockOffset = app.clockOffset;
    appZone = app.zone;
  }
  if (fresh) {
    app.pageItems.json = itemsJson(*fresh);
    app.pageItems.rev = rev;
  }

  // The members before "items" and those after it, as two objects whose
  // braces are cut where the list goes in.
  json::Value head = json::Value::object();
  head["version"] = globals().version;
  head["server"] = st.server;
  head["configured"] = !st.server.empty();
  head["paired"] = !st.deviceToken.empty() && !st.locationCode.empty();
  head["pairing_code"] = st.pairingCode;
  head["device_id"] = st.deviceID;
  head["location_code"] = st.locationCode;
  head["online"] = online;
  head["last_sync"] =
      lastSync == TimePoint{} ? std::string() : formatDotted(Clock::to_time_t(lastSync));
  head["last_error"] = lastError;
  head["progress"] = progress;
  head["need_pair"] = needPair;
  head["update_note"] = updateNote;
  head["rev"] = rev;
  head["fit"] = app.cfg.fit;
  head["mute"] = app.cfg.mute;

  json::Value tail = json::Value::object();
  const RemoteConfig* rc = remote.get();
  PointTime pt = pointNow(Clock::now(), clockOffset, zoneFor(rc, appZone));
  tail["volume"] = rc ? rc->volume() : 100;
  tail["muted_at"] = mutedAt(rc, pt.minute);
  tail["black"] = blackAt(rc, pt.weekday, pt.minute);
  tail["now_min"] = pt.minute;
  if (rc && rc->area) {
    tail["area"] = json::toValue(*rc->area);
    tail["area_fit"] = rc->area->cssFit();
    // Enumerated only when an area is set, under the monitors' own lock.
    tail["area_mon"] = areaMonitorLine(listMonitors(), rc->area->monitor);
  } else {
    tail["area"] = nullptr;
    tail["area_fit"] = "";
    tail["area_mon"] = "";
  }

  std::string first = json::dump(head, -1);
  std::string last = json::dump(tail, -1);
  std::string out;
  out.reserve(first.size() + app.pageItems.json.size() + last.size() + 16);
  out.append(first, 0, first.size() - 1);  // without the closing brace
  out += ",\"items\":";
  out += app.pageItems.json;
  out += ',';
  out.append(last, 1, std::string::npos);  // without the opening brace
  out.push_back('\n');
  return out;
}

}  // namespace kp
