#include "app/guard_action.h"
#include "backend/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.h"
#include "backend/cache_check.h"
#include "backend/client.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/files.h"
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

// The items marked ready, in order.
std::vector<Item> readyItems(const std::vector<Item>& items, const std::vector<char>& ready) {
  std::vector<Item> out;
  for (size_t j = 0; j < items.size(); ++j)
    if (ready[j]) out.push_back(items[j]);
  return out;
}

// What the cache records of a file that has just arrived: its size, and its
// digest, which is the announced one when the download checked the file
// against it (no earlier mismatch remembered for the name), else read anew.
std::optional<CachedFile> recordOf(const std::string& path, const Item& it,
                                   const DigestMemory& memory) {
  std::error_code ec;
  auto size = fs::file_size(fsPath(path), ec);
  if (ec || size == 0) return std::nullopt;
  CachedFile rec{static_cast<int64_t>(size), "", false};
  if (newHashFor(it.fileHash) && !memory.count(it.local)) {
    rec.digest = toLowerAscii(trimSpace(it.fileHash));
  } else if (auto sum = fileSha256(path)) {
    rec.digest = *sum;
  }
  return rec;
}

// Saves playlist.json during a long run of downloads: after each sixteenth of
// the list (so after every file of a short list) or half a minute, whichever
// comes first. The writes then cost a fixed multiple of the list per pass,
// and a restart finds all but the last few files in the list at once (the
// rest join at the first pass, since their files are present).
class SavePacer {
 public:
  explicit SavePacer(size_t items) : every_(std::max<size_t>(1, items / 16)) {}
  bool due() {
    ++since_;
    auto now = SteadyClock::now();
    if (since_ < every_ && now - last_ < std::chrono::seconds(30)) return false;
    since_ = 0;
    last_ = now;
    return true;
  }

 private:
  size_t every_;
  size_t since_ = 0;
  SteadyClock::time_point last_ = SteadyClock::now();
};

// The data disk as the downloads see it.
Result<os::DiskSpace> dataDisk(const SyncEnv& env, const std::string& folder) {
  return env.diskSpace ? env.diskSpace(folder) : os::diskSpace(folder);
}
// The room the downloads leave free on it (as the download's own guard).
int64_t reserveOf(const os::DiskSpace& d) {
  return std::min(kDataReserveBytes, d.capacity / 100 * kDataReservePercent);
}

constexpr std::string_view kNoRoom = "мало места на диске";

// Whether a download may start now, and for how long the window stays open.
struct WindowNow {
  bool open = true;
  std::chrono::milliseconds left{0};  // 0: no window
};

WindowNow windowAt(App& app, TimePoint now) {
  const std::optional<DayWindow>& w = app.cfg.downloadWindow;
  if (!w) return {};
  PointTime pt = pointMoment(app, now).time;
  if (!w->contains(pt.minute)) return {false, {}};
  auto intoMinute = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() % 60;
  return {true, std::chrono::minutes(w->minutesLeft(pt.minute)) - std::chrono::seconds(intoMinute)};
}

}  // namespace

SyncEnv SyncEnv::production() {
  SyncEnv env;
  env.now = [] { return Clock::now(); };
  return env;
}

void pairStep(std::stop_token stop, App& app, RegistrationTime& registered,
              const BackendTimings& tm) {
  State s = app.snapshot();
  PairingStatus reply;
  Status r;
  if (registered && SteadyClock::now() - *registered <= tm.registrationFresh) {
    r = apiDo(stop, "GET", s.server + "/api/pairing/status/" + percentEncode(s.pairingCode), "", nullptr,
              &reply);
    if (!r && r.error().is(ErrorKind::HttpStatus) && r.error().httpStatus == 404) {
      registered.reset();
      r = Status::success();
      reply = PairingStatus{};
    }
  } else {
    FormFields form = {{"pairing_code", s.pairingCode}, {"device_id", s.deviceID}};
    r = apiDo(stop, "POST", s.server + "/api/pairing/register", "", &form, &reply);
    if (r.ok()) registered = SteadyClock::now();
  }
  if (!r.ok()) {
    // A reply that did not decode counts with its status (200).
    if (r.error().is(ErrorKind::Network))
      noLink(app, r.message());
    else
      setNet(app, true,
             fmt::format("Сервер ответил ошибкой {} при сопряжении", r.error().httpStatus));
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
  if (!bind) return;
  app.saveDocuments();
  app.kick();
}

SyncOutcome syncOnce(std::stop_token stop, App& app, SyncMemory& memory, const SyncEnv& env) {
  State s = app.snapshot();
  PlaylistResponse reply;
  Status r = apiDo(stop, "GET", s.server + "/api/playlist/" + percentEncode(s.locationCode),
                   s.deviceToken, nullptr, &reply);
  if (r.ok() && !reply.videos) r = unclearReply("в ответе нет списка роликов (videos)");
  if (!r.ok()) {
    const Error& e = r.error();
    if (e.is(ErrorKind::Network)) {
      noLink(app, e.message);
    } else if (e.is(ErrorKind::Parse)) {
      setNet(app, true, shortErr(e.message));
    } else if (e.httpStatus == 401 || e.httpStatus == 403 || e.httpStatus == 404) {
      setNet(app, true, fmt::format("Сервер не принял привязку (код {})", e.httpStatus));
      return {false, true};
    } else {
      setNet(app, true, fmt::format("Сервер ответил ошибкой {}", e.httpStatus));
    }
    return {false, false};
  }

  if (!reply.timezone.empty()) {
    std::lock_guard<std::mutex> lk(app.mu);
    app.zone = reply.timezone;
  }
  if (setRemote(app, reply.config.text, reply.serverTimeMs)) {
    logRemote(app);
    app.kickReport();
  }

  Plan plan = makePlan(s.server, std::move(*reply.videos));
  const size_t n = plan.items.size();
  // One look at each file: the present ones are published at once.
  std::vector<char> ready = app.checkCached(plan.items);
  int64_t rev;
  {
    std::vector<Item> present = readyItems(plan.items, ready);
    std::lock_guard<std::mutex> lk(app.mu);
    app.setItemsLocked(std::move(present));
    rev = app.rev;
  }

  // Files that left the playlist (and their partial downloads) go before
  // anything new arrives, so that their room is free for it.
  app.cleanupFiles(plan.keep);
  {
    std::lock_guard<std::mutex> lk(app.mu);
    // Records of files that left the playlist go with them.
    for (auto rec = app.cached.begin(); rec != app.cached.end();)
      rec = plan.keep.count(rec->first) ? std::next(rec) : app.cached.erase(rec);
  }
  for (auto w = memory.noRoom.begin(); w != memory.noRoom.end();)
    w = plan.keep.count(w->first) ? std::next(w) : memory.noRoom.erase(w);

  // The token goes only to the server's own origin.
  const std::string serverOrigin = http::originOf(s.server);
  const std::string videosDir = app.videosDir();
  DownloadLimits limits = videoDownloadLimits(app.cfg);
  limits.diskSpace = env.diskSpace;
  limits.timings = env.timings.download;
  bool succeeded = true;
  SavePacer pacer(n);
  size_t before = 0;                       // published items ahead of position j
  size_t waitWindow = 0;                   // videos that wait for the download window
  size_t waitRoom = 0;                     // videos that wait for room on the disk
  int64_t roomWanted = 0;                  // what those need, as far as known
  std::optional<std::string> roomRefusal;  // the download's words, when no total is known
  for (size_t j = 0; j < n; ++j) {
    const Item& it = plan.items[j];
    if (ready[j]) {
      ++before;
      continue;
    }
    WindowNow window = windowAt(app, env.now());
    if (!window.open) {
      ++waitWindow;
      continue;
    }
    if (memory.windowWait) {
      memory.windowWait = false;
      logf("окно загрузки {} открылось — скачиваю ролики",
           formatDayWindow(*app.cfg.downloadWindow));
    }
    // A video known not to fit is not asked for until there is room for it.
    if (auto known = memory.noRoom.find(it.local);
        known != memory.noRoom.end() && known->second > 0) {
      auto disk = dataDisk(env, videosDir);
      if (disk && disk->available - reserveOf(*disk) < known->second) {
        ++waitRoom;
        roomWanted += known->second;
        continue;
      }
    }
    std::string path = joinPath(videosDir, it.local);
    std::string shown = it.label.empty() ? it.filename : it.label;
    const std::string& link = plan.links[it.local];
    std::string key = http::originOf(link) == serverOrigin ? s.deviceToken : std::string();
    std::string label = fmt::format("Загрузка {} из {}: {}", j + 1, n, shown);
    limits.windowLeft = window.left;
    Status got = download(stop, &app, link, key, path, it.fileHash, memory.digests, label, limits);
    if (!got && got.error().is(ErrorKind::Checksum))
      got = download(stop, &app, link, key, path, it.fileHash, memory.digests, label, limits);
    std::optional<CachedFile> rec;
    if (got) rec = recordOf(path, it, memory.digests);
    if (!got && (got.error().is(ErrorKind::NoRoom) || got.error().is(ErrorKind::WindowClosed))) {
      const Error& err = got.error();
      {
        std::lock_guard<std::mutex> lk(app.mu);
        app.progress.clear();
      }
      if (stop.stop_requested()) {
        app.saveDocuments();
        return {false, false};
      }
      if (err.is(ErrorKind::WindowClosed)) {
        // Paused: the partial file stays and goes on in the next window.
        ++waitWindow;
        continue;
      }
      // Smaller videos further down may still fit: they are tried too.
      memory.noRoom[it.local] = err.roomNeeded;
      ++waitRoom;
      roomWanted += err.roomNeeded;
      if (err.roomNeeded <= 0) roomRefusal = err.message;
      continue;
    }
    memory.noRoom.erase(it.local);
    {
      std::lock_guard<std::mutex> lk(app.mu);
      app.progress.clear();
      if (rec) {
        app.cached[it.local] = *rec;
        ready[j] = 1;
        // The new item joins the list at its place; when the list was
        // changed elsewhere meanwhile (a reset, a damaged file taken out),
        // the whole list is published again.
        if (app.rev == rev) {
          app.addItemLocked(before, it);
        } else {
          for (size_t k = 0; k < n; ++k)
            if (auto c = app.cached.find(plan.items[k].local);
                c != app.cached.end() && c->second.damaged)
              ready[k] = 0;
          before = static_cast<size_t>(
              std::count(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(j), 1));
          app.setItemsLocked(readyItems(plan.items, ready));
        }
        rev = app.rev;
      }
    }
    if (rec) {
      ++before;
      logf("скачан: {} ({})", it.local, cleanText(shown));
      if (pacer.due()) app.saveDocuments();
      continue;
    }
    if (got) got = Error{"файл пропал после загрузки"};
    const bool broken = got.error().is(ErrorKind::Network);
    if (broken)
      setNet(app, false, "Связь оборвалась при загрузке ролика «" + shown + "» — докачаю при следующей попытке");
    else
      setNet(app, true, "Не удалось скачать ролик «" + shown + "»: " + shortErr(got.message()));
    if (stop.stop_requested()) {
      app.saveDocuments();
      return {false, false};
    }
    succeeded = false;
    if (broken) break;
  }

  // Videos that wait for room: said once when it begins, shown until it ends.
  std::string roomText;  // "нужно N МБ, свободно M МБ"
  if (waitRoom > 0) {
    succeeded = false;
    auto disk = dataDisk(env, videosDir);
    if (roomWanted > 0 && disk) {
      roomText = fmt::format("нужно {} МБ, свободно {} МБ", mibUp(roomWanted + reserveOf(*disk)),
                             mibDown(disk->available));
    } else if (roomRefusal && startsWith(*roomRefusal, std::string(kNoRoom) + ": ")) {
      roomText = roomRefusal->substr(kNoRoom.size() + 2);
    }
    if (!memory.roomShort)
      guardAction(app, fmt::format("{}{}{} — не скачано роликов: {}, показываю скачанные", kNoRoom,
                                  roomText.empty() ? "" : ": ", roomText, waitRoom));
    memory.roomShort = true;
  } else if (memory.roomShort) {
    memory.roomShort = false;
    guardAction(app, "место на диске есть — ролики, которым его не хватало, скачиваются");
  }
  // Videos that wait for the download window.
  std::string windowNote;
  if (waitWindow > 0) {
    const std::string span = formatDayWindow(*app.cfg.downloadWindow);
    windowNote = fmt::format("Загрузка роликов — в окне {} по времени точки (в очереди: {})", span,
                             waitWindow);
    if (!memory.windowWait)
      logf(
          "вне окна загрузки {} (по времени точки): роликов в очереди: {}, скачаю, когда окно "
          "откроется",
          span, waitWindow);
    memory.windowWait = true;
  }

  {
    std::lock_guard<std::mutex> lk(app.mu);
    app.lastSync = Clock::now();
    if (succeeded) {
      if (!app.online && !app.lastError.empty()) logLine("связь с сервером восстановлена");
      app.online = true;
      app.lastError.clear();
    }
    if (waitRoom > 0)
      app.lastError = roomText.empty() ? "Мало места на диске" : "Мало места на диске: " + roomText;
    // The wait is shown where a download's progress is, unless a download
    // (of a release) is showing its own.
    if (!windowNote.empty() && (app.progress.empty() || app.progress == memory.windowNote)) {
      app.progress = windowNote;
    } else if (windowNote.empty() && !memory.windowNote.empty() &&
               app.progress == memory.windowNote) {
      app.progress.clear();
    }
    memory.windowNote = windowNote;
  }
  app.saveDocuments();
  return {succeeded, false};
}

void syncLoop(std::stop_token stop, App& app, const SyncEnv& env) {
  // The digests of the cached files are read once after start, in the
  // background and at low priority; the thread ends with the loop.
  std::jthread check([&app, stop] { verifyCache(stop, app); });
  SyncMemory memory;
  int rejections = 0;
  RegistrationTime registered;
  while (!stop.stop_requested()) {
    const BackendTimings& tm = env.timings;
    State s = app.snapshot();
    std::chrono::milliseconds wait;
    if (s.server.empty()) {
      wait = tm.noServerWait;
    } else if (bound(s)) {
      SyncOutcome o = syncOnce(stop, app, memory, env);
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
      if (needPair) pairStep(stop, app, registered, env.timings);
      if (o.succeeded) {
        int64_t sec = app.cfg.syncIntervalSec > 0 ? app.cfg.syncIntervalSec : 60;
        wait = tm.syncInterval > std::chrono::milliseconds(0) ? tm.syncInterval : std::chrono::seconds(sec);
      } else {
        wait = tm.failWait;
      }
    } else {
      pairStep(stop, app, registered, env.timings);
      wait = tm.pairWait;
    }
    // A document whose write failed is tried again at every pass.
    app.saveDocuments();
    if (app.wake.wait(stop, wait) == WakeSignal::Reason::Stopped) return;
  }
}

}  // namespace kp
