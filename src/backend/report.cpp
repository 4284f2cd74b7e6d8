/*
 * Builds a JSON record of the player's state and posts it to the backend, once or in a loop. The
 * loop takes a fresh snapshot of the server and token each pass, and the body is built just before
 * sending. Shared fields of the app are copied under its mutex, and the record is then put
 * together from those copies.
 */
#include "backend/report.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "backend/client.h"
#include "platform/http.h"
#include "platform/log.h"
#include "remote/remote_config.h"

namespace kp {

namespace {

// Whether start + length passes limit, without computing a sum that may
// not fit (the settings bound neither start from above).
bool reachesBeyond(int64_t start, int64_t length, int64_t limit) {
  // The sum would exceed the largest int64, so it passes any limit: a start of 9223372036854775707
  // with length 1920 returns here.
  if (length > 0 && start > std::numeric_limits<int64_t>::max() - length) return true;
  if (length < 0 && start < std::numeric_limits<int64_t>::min() - length) return false;
  return start + length > limit;
}

}  // namespace

nlohmann::json reportState(App& app, std::chrono::system_clock::time_point now) {
  return reportState(app, now, listMonitors());
}

nlohmann::json reportState(App& app, std::chrono::system_clock::time_point now,
                           const std::vector<Monitor>& monitors) {
  std::shared_ptr<const RemoteConfig> remote;
  std::chrono::nanoseconds offset{0};
  std::string appZone;
  {
    // Held only for the copies; the shared pointer keeps these settings alive if the app replaces
    // its own meanwhile.
    std::lock_guard<std::mutex> lk(app.mu);
    remote = app.remote;
    offset = app.clockOffset;
    appZone = app.zone;
  }
  const RemoteConfig* rc = remote.get();
  std::string zone = zoneFor(rc, appZone);
  PointTime pt = pointNow(now, offset, zone);

  // nlohmann::json keeps object members sorted by name.
  nlohmann::json st = nlohmann::json::object();
  st["windows"] = windowsVersion();
  st["monitors"] = describeMonitors(monitors);
  st["volume"] = rc ? rc->volume() : 100;
  // The local configuration can mute on its own, even with no remote settings.
  st["muted"] = mutedAt(rc, pt.minute) || app.cfg.mute;
  st["black"] = blackAt(rc, pt.weekday, pt.minute);
  st["zone"] = zone;
  // The display members are left out without monitors, and the lookup below is dereferenced
  // unchecked, so it needs a non-empty list.
  if (monitors.empty()) return st;

  int64_t wanted = rc && rc->area ? rc->area->monitor : 0;
  Monitor m = *monitorByNumber(monitors, wanted);
  int number = 1;
  // Reports the monitor actually chosen, not the one asked for: an area on monitor 3 of two falls
  // back to 1.
  for (size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i] == m) number = static_cast<int>(i + 1);
  st["display_mode"] = fmt::format("{}x{}", m.W, m.H);
  st["display"] = fmt::format("{}×{}", m.W, m.H);
  st["scale"] = m.scalePct();
  st["monitor"] = number;
  if (rc && rc->area) {
    const LEDArea& a = *rc->area;
    st["area"] = fmt::format("{}×{} от {},{} на мониторе {}", a.w, a.h, a.x, a.y, number);
    // Touching the edge is not clipping: on a 1920 wide monitor, width 1920 fits at x 0 but not at
    // x 1 (1921 > 1920).
    st["area_clipped"] = m.W >= 1 && (reachesBeyond(a.x, a.w, m.W) || reachesBeyond(a.y, a.h, m.H));
  }
  return st;
}

std::string reportText(App& app, std::chrono::system_clock::time_point now) {
  nlohmann::json doc = nlohmann::json::object();
  doc["now_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  doc["state"] = reportState(app, now);
  // Invalid UTF-8 is replaced; the default handler would throw here.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status sendReport(std::stop_token stop, App& app, const std::string& server,
                  const std::string& deviceToken) {
  http::Request req;
  req.method = "POST";
  req.url = server + "/api/device/report";
  req.headers = reportHeaders(deviceToken);
  req.body = reportText(app, std::chrono::system_clock::now());
  http::Response res;
  Status st = http::fetch(http::Client::Api, req, stop, &res, nullptr, 0);
  if (!st) return Error::of(ErrorKind::Network, cleanText(st.message()));
  if (res.status != 200) return Error::http(res.status, fmt::format("HTTP {}", res.status));
  return {};
}

void reportLoop(std::stop_token stop, App& app, const BackendTimings& tm) {
  if (!sleepCtx(stop, tm.reportFirst)) return;
  while (!stop.stop_requested()) {
    State s = app.snapshot();
    // An unbound player skips the sending but still waits below, so a later binding is picked up.
    if (!s.server.empty() && !s.deviceToken.empty()) {
      Status sent = sendReport(stop, app, s.server, s.deviceToken);
      if (!sent) logf("отчёт в кабинет не отправлен: {}", sent.message());
      app.activity.noteReport(std::chrono::system_clock::now(),
                              sent ? "отправлен" : "не отправлен: " + sent.message());
    }
    switch (app.reportWake.wait(stop, tm.reportEvery)) {
      case WakeSignal::Reason::Stopped: return;
      case WakeSignal::Reason::Timeout: break;
      case WakeSignal::Reason::Signalled:
        // Gathers a burst of changes into one report; a kick during this pause causes one more
        // afterwards.
        if (!sleepCtx(stop, tm.reportAfterWake)) return;
        break;
    }
  }
}

}  // namespace kp
