#include "localserver/state.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "app/app.h"
#include "app/globals.h"
#include "base/json.h"
#include "localserver/media.h"
#include "platform/timefmt.h"
#include "remote/monitors.h"
#include "remote/remote_config.h"

namespace kp {

std::string mediaSrc(std::string_view local) { return "/media/" + media::escapePath(local, false); }

std::string areaMonitorLine(const std::vector<Monitor>& monitors, int64_t n) {
  auto m = monitorByNumber(monitors, n);
  if (!m) return {};
  return fmt::format("{}×{}, масштаб {}%", m->W, m->H, m->scalePct());
}

std::string handleState(App& app) {
  app.beat();

  // Copies taken under one short hold of the lock; the document is built
  // after it is released.
  State st;
  std::vector<Item> items;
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
    if (app.items) items = *app.items;
    online = app.online;
    lastSync = app.lastSync;
    lastError = app.lastError;
    progress = app.progress;
    needPair = app.needPair;
    updateNote = app.updateNote;
    rev = app.rev;
    // A published RemoteConfig is never changed, so the reference is enough.
    remote = app.remote;
    clockOffset = app.clockOffset;
    appZone = app.zone;
  }

  json::Value doc = json::Value::object();
  doc["version"] = globals().version;
  doc["server"] = st.server;
  doc["configured"] = !st.server.empty();
  doc["paired"] = !st.deviceToken.empty() && !st.locationCode.empty();
  doc["pairing_code"] = st.pairingCode;
  doc["device_id"] = st.deviceID;
  doc["location_code"] = st.locationCode;
  doc["online"] = online;
  doc["last_sync"] =
      lastSync == TimePoint{} ? std::string() : formatDotted(Clock::to_time_t(lastSync));
  doc["last_error"] = lastError;
  doc["progress"] = progress;
  doc["need_pair"] = needPair;
  doc["update_note"] = updateNote;
  doc["rev"] = rev;
  doc["fit"] = app.cfg.fit;
  doc["mute"] = app.cfg.mute;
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
  doc["items"] = std::move(list);

  const RemoteConfig* rc = remote.get();
  PointTime pt = pointNow(Clock::now(), clockOffset, zoneFor(rc, appZone));
  doc["volume"] = rc ? rc->volume() : 100;
  doc["muted_at"] = mutedAt(rc, pt.minute);
  doc["black"] = blackAt(rc, pt.weekday, pt.minute);
  doc["now_min"] = pt.minute;
  if (rc && rc->area) {
    doc["area"] = json::toValue(*rc->area);
    doc["area_fit"] = rc->area->cssFit();
    // Enumerated only when an area is set, under the monitors' own lock.
    doc["area_mon"] = areaMonitorLine(listMonitors(), rc->area->monitor);
  } else {
    doc["area"] = nullptr;
    doc["area_fit"] = "";
    doc["area_mon"] = "";
  }

  std::string out = json::dump(doc, -1);
  out.push_back('\n');
  return out;
}

}  // namespace kp
