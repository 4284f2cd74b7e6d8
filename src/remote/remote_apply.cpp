// The remote settings as part of the worker's App: remote.json, the clock
// offset and the log line.
#include <mutex>
#include <utility>

#include "app/app.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/log.h"
#include "remote/remote_config.h"

namespace kp {

void loadRemote(App& a) {
  std::string text;
  if (!readFile(a.remotePath(), &text)) return;
  // The file was written from checked settings; its area is not tested again.
  auto rc = std::make_shared<RemoteConfig>();
  std::string_view body = trimSpace(text);
  if (body.empty() || body == "null" || !json::decode(body, *rc)) return;
  std::lock_guard<std::mutex> lock(a.mu);
  a.remote = std::move(rc);
}

bool setRemote(App& a, std::string_view raw, int64_t serverTimeMs) {
  std::shared_ptr<const RemoteConfig> next = parseRemote(raw);
  std::string nextText = encodeRemote(next.get());
  // remote.json's text, made before the lock is taken; none removes the file.
  std::string fileText = next ? json::encodeIndented(*next) : std::string();

  std::shared_ptr<const RemoteConfig> current;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    if (serverTimeMs > 0) {
      // No allowance for the time the reply took to travel.
      int64_t localMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      a.clockOffset = clockOffsetFrom(serverTimeMs, localMs);
    }
    current = a.remote;
  }
  // Compared outside the lock: a published record never changes, and only
  // the sync task replaces it.
  if (encodeRemote(current.get()) == nextText) return false;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    a.remote = next;
    a.remoteText = std::move(fileText);
    a.markChangedLocked(Doc::Remote);
    ++a.rev;
  }
  a.saveDocuments();  // a failed write is logged and tried again later
  return true;
}

void logRemote(App& a) {
  std::shared_ptr<const RemoteConfig> rc;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    rc = a.remote;
  }
  logLine(describeRemote(rc.get()));
}

PointMoment pointMoment(App& a, std::chrono::system_clock::time_point now) {
  std::shared_ptr<const RemoteConfig> rc;
  std::chrono::nanoseconds offset{0};
  std::string appZone;
  {
    std::lock_guard<std::mutex> lock(a.mu);
    rc = a.remote;
    offset = a.clockOffset;
    appZone = a.zone;
  }
  PointTime pt = pointNow(now, offset, zoneFor(rc.get(), appZone));
  return {std::move(rc), pt};
}

bool blackNow(App& a, std::chrono::system_clock::time_point now) {
  PointMoment m = pointMoment(a, now);
  return blackAt(m.rc.get(), m.time.weekday, m.time.minute);
}

}  // namespace kp
