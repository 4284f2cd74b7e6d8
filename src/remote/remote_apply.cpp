// The remote settings as part of the worker's App: remote.json, the clock
// offset and the log line.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/app.h"
#include "base/fs.h"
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
  if (body.empty() || body == "null" || !json::decode(body, *rc).empty()) return;
  std::lock_guard<std::mutex> lock(a.mu);
  a.remote = std::move(rc);
}

bool setRemote(App& a, std::string_view raw, int64_t serverTimeMs) {
  std::shared_ptr<const RemoteConfig> next = parseRemote(raw);
  std::string nextText = encodeRemote(next.get());

  std::lock_guard<std::mutex> lock(a.mu);
  if (serverTimeMs > 0) {
    // No allowance for the time the reply took to travel.
    int64_t localMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    a.clockOffset = clockOffsetFrom(serverTimeMs, localMs);
  }
  if (encodeRemote(a.remote.get()) == nextText) return false;

  a.remote = next;
  if (next) {
    writeJSONAtomic(a.remotePath(), *next);  // the writer logs a failure
  } else {
    std::error_code ec;
    std::filesystem::remove(fsPath(a.remotePath()), ec);
  }
  ++a.rev;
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

bool blackNow(App& a, std::chrono::system_clock::time_point now) {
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
  return blackAt(rc.get(), pt.weekday, pt.minute);
}

}  // namespace kp
