#include "backend/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "app/app.h"
#include "backend/client.h"
#include "backend/timings.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/log.h"
#include "remote/remote_config.h"

namespace kp {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// A token with a control character is never sent (it could start headers of
// its own); a player that holds one, saved before such tokens were refused,
// pairs again.
bool bound(const State& s) {
  return !s.deviceToken.empty() && !hasControlChar(s.deviceToken) && !s.locationCode.empty();
}

// Items of the reply in playlist order, with their download links.
struct Plan {
  std::vector<Item> items;
  std::map<std::string, std::string> links;  // local name -> URL
  std::set<std::string> keep;
};

Plan makePlan(const std::string& server, std::vector<PlaylistVideo> videos) {
  std::stable_sort(videos.begin(), videos.end(), [](const PlaylistVideo& a, const PlaylistVideo& b) {
    if (a.orderIndex != b.orderIndex) return a.orderIndex < b.orderIndex;
    return a.id < b.id;
  });
  Plan p;
  for (const PlaylistVideo& v : videos) {
    Item it;
    it.id = v.id;
    it.filename = v.filename;
    it.label = v.label;
    it.fileHash = v.fileHash;
    it.orderIndex = v.orderIndex;
    it.timeStart = v.timeStart;
    it.timeEnd = v.timeEnd;
    it.local = localName(v.id, v.fileHash, v.filename);
    p.keep.insert(it.local);
    p.keep.insert(it.local + ".part");
    p.links[it.local] = resolveURL(server, v.url);
    p.items.push_back(std::move(it));
  }
  return p;
}

void publish(App& app, const std::vector<Item>& items) {
  std::vector<Item> present = app.existing(items);
  std::lock_guard<std::mutex> lk(app.mu);
  app.setItemsLocked(std::move(present));
}

bool presentNonEmpty(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(fsPath(path), ec);
  return !ec && n > 0;
}

}  // namespace

void pairStep(std::stop_token stop, App& app, RegistrationTime& registered) {
  const BackendTimings& tm = backendTimings();
  State s = app.snapshot();
  PairingStatus reply;
  ApiResult r;
  if (registered && SteadyClock::now() - *registered <= tm.registrationFresh) {
    r = apiDo(stop, "GET", s.server + "/api/pairing/status/" + escapePathSegment(s.pairingCode), "", nullptr,
              &reply);
    if (r.status == 404) {
      registered.reset();
      r = ApiResult{200, std::nullopt};
      reply = PairingStatus{};
    }
  } else {
    FormFields form = {{"pairing_code", s.pairingCode}, {"device_id", s.deviceID}};
    r = apiDo(stop, "POST", s.server + "/api/pairing/register", "", &form, &reply);
    if (r.ok()) registered = SteadyClock::now();
  }
  if (!r.ok()) {
    if (r.status != 0)
      setNet(app, true, fmt::format("Сервер ответил ошибкой {} при сопряжении", r.status));
    else
      noLink(app, r.err->message);
    return;
  }
  if (hasControlChar(reply.deviceToken)) {
    // It goes into a request header; a line break there would start headers
    // of the server's choosing in every later request.
    setNet(app, true, "Сервер выдал недопустимый ключ устройства");
    return;
  }
  bool bind = false;
  std::string location;
  {
    std::lock_guard<std::mutex> lk(app.mu);
    app.online = true;
    if (!app.needPair) app.lastError.clear();
    if (!reply.deviceToken.empty() && !reply.locationCode.empty() &&
        (reply.deviceToken != app.state.deviceToken || reply.locationCode != app.state.locationCode)) {
      app.state.deviceToken = reply.deviceToken;
      app.state.locationCode = reply.locationCode;
      app.needPair = false;
      app.lastError.clear();
      app.saveStateLocked();
      location = cleanText(reply.locationCode);
      logf("сопряжение выполнено, точка: {}", location);
      bind = true;
    }
  }
  if (bind) app.kick();
}

SyncOutcome syncOnce(std::stop_token stop, App& app, DigestMemory& memory) {
  State s = app.snapshot();
  PlaylistResponse reply;
  ApiResult r = apiDo(stop, "GET", s.server + "/api/playlist/" + escapePathSegment(s.locationCode),
                      s.deviceToken, nullptr, &reply);
  if (r.ok() && !reply.videos) {
    r = ApiResult{200, Error{"непонятный ответ сервера: в ответе нет списка роликов (videos)"}};
  }
  if (!r.ok()) {
    if (r.status == 0) {
      noLink(app, r.err->message);
    } else if (r.status == 401 || r.status == 403 || r.status == 404) {
      setNet(app, true, fmt::format("Сервер не принял привязку (код {})", r.status));
      return {false, true};
    } else if (r.status == 200) {
      setNet(app, true, shortErr(r.err->message));
    } else {
      setNet(app, true, fmt::format("Сервер ответил ошибкой {}", r.status));
    }
    return {false, false};
  }

  if (!reply.timezone.empty()) {
    std::lock_guard<std::mutex> lk(app.mu);
    app.zone = reply.timezone;
  }
  std::string rawConfig = reply.config.is_null() ? std::string() : json::dump(reply.config, -1);
  if (setRemote(app, rawConfig, reply.serverTimeMs)) {
    logRemote(app);
    app.kickReport();
  }

  Plan plan = makePlan(s.server, std::move(*reply.videos));
  publish(app, plan.items);

  // The token goes only to the server's own origin.
  const std::string serverOrigin = http::originOf(s.server);
  bool succeeded = true;
  const size_t n = plan.items.size();
  for (size_t j = 0; j < n; ++j) {
    const Item& it = plan.items[j];
    std::string path = joinPath(app.videosDir(), it.local);
    if (presentNonEmpty(path)) continue;
    std::string shown = it.label.empty() ? it.filename : it.label;
    const std::string& link = plan.links[it.local];
    std::string key = http::originOf(link) == serverOrigin ? s.deviceToken : std::string();
    std::string label = fmt::format("Загрузка {} из {}: {}", j + 1, n, shown);
    auto err = download(stop, &app, link, key, path, it.fileHash, memory, label);
    if (err && err->checksum) err = download(stop, &app, link, key, path, it.fileHash, memory, label);
    {
      std::lock_guard<std::mutex> lk(app.mu);
      app.progress.clear();
    }
    if (!err) {
      logf("скачан: {} ({})", it.local, cleanText(shown));
      publish(app, plan.items);
      continue;
    }
    if (err->net)
      setNet(app, false, "Связь оборвалась при загрузке ролика «" + shown + "» — докачаю при следующей попытке");
    else
      setNet(app, true, "Не удалось скачать ролик «" + shown + "»: " + shortErr(err->message));
    if (stop.stop_requested()) return {false, false};
    succeeded = false;
    if (err->net) break;
  }

  app.cleanupFiles(plan.keep);
  std::lock_guard<std::mutex> lk(app.mu);
  app.lastSync = Clock::now();
  if (succeeded) {
    if (!app.online && !app.lastError.empty()) logLine("связь с сервером восстановлена");
    app.online = true;
    app.lastError.clear();
  }
  return {succeeded, false};
}

void syncLoop(std::stop_token stop, App& app) {
  DigestMemory memory;
  int rejections = 0;
  RegistrationTime registered;
  while (!stop.stop_requested()) {
    const BackendTimings& tm = backendTimings();
    State s = app.snapshot();
    std::chrono::milliseconds wait;
    if (s.server.empty()) {
      wait = tm.noServerWait;
    } else if (bound(s)) {
      SyncOutcome o = syncOnce(stop, app, memory);
      if (stop.stop_requested()) return;
      if (o.rejected) {
        if (++rejections >= 3) {
          std::lock_guard<std::mutex> lk(app.mu);
          app.needPair = true;
        }
      } else if (o.succeeded) {
        std::lock_guard<std::mutex> lk(app.mu);
        app.needPair = false;
        rejections = 0;
      }
      bool needPair;
      {
        std::lock_guard<std::mutex> lk(app.mu);
        needPair = app.needPair;
      }
      if (needPair) pairStep(stop, app, registered);
      if (o.succeeded) {
        int64_t sec = app.cfg.syncIntervalSec > 0 ? app.cfg.syncIntervalSec : 60;
        wait = tm.syncInterval > std::chrono::milliseconds(0) ? tm.syncInterval : std::chrono::seconds(sec);
      } else {
        wait = tm.failWait;
      }
    } else {
      pairStep(stop, app, registered);
      wait = tm.pairWait;
    }
    if (app.wake.wait(stop, wait) == WakeSignal::Reason::Stopped) return;
  }
}

}  // namespace kp
