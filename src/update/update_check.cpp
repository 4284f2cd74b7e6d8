// The update check and the loop that runs it.
#include <filesystem>
#include <regex>
#include <system_error>

#include "app/exetools.h"
#include "app/globals.h"
#include "backend/client.h"
#include "backend/download.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/log.h"
#include "platform/names.h"
#include "update/apply.h"
#include "update/release.h"
#include "update/update.h"

namespace kp {

namespace {

constexpr std::string_view kProgressLabel = "Загрузка обновления плеера";

// The SHA-256 of a file as lower-case hexadecimal; nullopt when it cannot be
// read.
std::optional<std::string> sha256Of(const std::string& path) {
  auto r = fileSha256(path);
  if (!r.ok()) return std::nullopt;
  return *r;
}

void clearProgress(App& app) {
  std::lock_guard<std::mutex> lk(app.mu);
  app.progress.clear();
}

// Where the release file is fetched from: the manifest's url (or the release
// file's name), resolved against the manifest's address when both parse.
std::string releaseAddress(const std::string& manifestURL, const std::string& url) {
  std::string ref = url.empty() ? std::string(names::kReleaseFileName) : url;
  auto base = parseUrl(manifestURL);
  auto rel = parseUrl(ref);
  if (!base.ok() || !rel.ok()) return ref;
  return resolveReference(*base, *rel).toString();
}

// Text from the server fit for a log line: one line, valid UTF-8, and not
// longer than a line should be (a decoder's message may quote a whole reply).
std::string shown(std::string_view s) {
  constexpr size_t kMax = 300;
  std::string text = cleanText(s);
  if (text.size() <= kMax) return text;
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

// Whether the pending record matches the manifest and pending.exe still has
// the manifest's digest.
bool pendingReady(const std::string& dataDir, const updateManifest& m, bool* recordRead) {
  auto [exe, record] = pendingPaths(dataDir);
  std::string text;
  *recordRead = readFile(record, &text);
  if (!*recordRead) return false;
  pendingInfo p;
  if (!json::decode(text, p)) return false;
  if (p.version != m.version || !equalFoldAscii(p.sha256, m.sha256)) return false;
  auto digest = sha256Of(exe);
  return digest && equalFoldAscii(*digest, m.sha256);
}

// The version of the pending release; empty when there is no readable record.
std::string pendingVersion(const std::string& dataDir) {
  std::string text;
  if (!readFile(pendingPaths(dataDir).second, &text)) return {};
  pendingInfo p;
  if (!json::decode(text, p)) return {};
  return p.version;
}

// Whether pending.exe.part was started for this release.
bool partBelongsTo(const std::string& dataDir, const updateManifest& m) {
  std::string text;
  if (!readFile(partRecordPath(dataDir), &text)) return false;
  pendingInfo p;
  if (!json::decode(text, p)) return false;
  return p.version == m.version && equalFoldAscii(p.sha256, m.sha256);
}

}  // namespace

bool checkUpdate(App& app, std::stop_token stop, const UpdateEnv& env) {
  updateManifest m;
  Status got = apiDo(stop, "GET", app.cfg.updateURL, "", nullptr, &m);
  if (!got.ok()) {
    // No server, or no release published there: nothing worth a line.
    const Error& e = got.error();
    if (e.is(ErrorKind::Network) || (e.is(ErrorKind::HttpStatus) && e.httpStatus == 404))
      return false;
    logf("проверка обновлений: {}", shown(e.message));
    return false;
  }

  bool valid = std::regex_match(m.version, globals().versionPattern) && versionPartsFit(m.version);
  if (!valid || cmpVersion(m.version, env.ownVersion) <= 0) {
    if (!valid) logf("проверка обновлений: в манифесте неверная версия «{}»", shown(m.version));
    dropPending(app.dataDir);
    setUpdateNote(app, "");
    return false;
  }
  if (m.version == blockedVersion(app.dataDir)) return false;
  if (Status s = verifySignatureWithKey(env.releaseKey, m.version, m.sha256, m.sig); !s) {
    logf("обновление {} отклонено: {}", m.version, s.message());
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(app.mu);
    app.updateUrgent = m.urgent;
  }

  auto [exe, record] = pendingPaths(app.dataDir);
  bool recordRead = false;
  if (pendingReady(app.dataDir, m, &recordRead)) {
    setUpdateNote(app, readyNote(m.version));
    return true;
  }
  if (recordRead) dropPending(app.dataDir);

  std::error_code ec;
  std::filesystem::create_directories(fsPath(joinPath(app.dataDir, "update")), ec);
  if (ec) return false;
  // A part file is resumed only for the release it was started for.
  if (!partBelongsTo(app.dataDir, m)) {
    std::filesystem::remove(fsPath(exe + ".part"), ec);
    if (!writeJSONAtomic(partRecordPath(app.dataDir), pendingInfo{m.version, m.sha256, ""})) return false;
  }

  std::string url = releaseAddress(app.cfg.updateURL, m.url);
  logf("найдена новая версия {}, скачиваю", m.version);
  DigestMemory memory;  // fresh: a digest mismatch always fails
  DownloadLimits limits = releaseDownloadLimits(env.timings.releaseDeadline);
  limits.diskSpace = env.diskSpace;
  limits.maxBytesPerSec = app.cfg.downloadBytesPerSec();
  Status fetched =
      download(stop, &app, url, "", exe, m.sha256, memory, std::string(kProgressLabel), limits);
  clearProgress(app);
  if (!fetched) {
    logf("обновление {} не скачалось: {}", m.version, fetched.message());
    return false;
  }

  auto digest = sha256Of(exe);
  if (!digest || !equalFoldAscii(*digest, m.sha256)) {
    dropPending(app.dataDir);
    logf("обновление {}: контрольная сумма не совпала", m.version);
    return false;
  }
  // Without its record the release would not be installed, and the next check
  // would download it again: not ready.
  if (!writeJSONAtomic(record, pendingInfo{m.version, m.sha256, m.sig})) return false;
  std::filesystem::remove(fsPath(partRecordPath(app.dataDir)), ec);
  logf("обновление {} скачано и проверено ({:.1f} МБ)", m.version,
       static_cast<double>(fileSize(exe)) / 1000000.0);
  setUpdateNote(app, readyNote(m.version));
  return true;
}

void updateLoop(App& app, std::stop_token stop) { updateLoop(app, stop, UpdateEnv::production()); }

void updateLoop(App& app, std::stop_token stop, const UpdateEnv& env) {
  using std::chrono::nanoseconds;
  // Seconds beyond a century would overflow the clock's range: a century it is.
  constexpr int64_t kMaxSec = 100LL * 365 * 24 * 3600;
  int64_t sec = std::min(app.cfg.updateCheckSec, kMaxSec);
  nanoseconds interval =
      sec > 0 ? nanoseconds(std::chrono::seconds(sec)) : nanoseconds(env.timings.defaultInterval);
  sleepCtx(stop, std::min(interval, nanoseconds(env.timings.firstCheckCap)));
  for (;;) {
    if (stop.stop_requested()) return;
    bool ready = checkUpdate(app, stop, env);
    app.activity.noteUpdateCheck(env.now(), ready ? "новая версия скачана и ждёт установки"
                                                  : "готовой к установке новой версии нет");
    if (ready) break;
    auto jitter = nanoseconds(
        static_cast<int64_t>(randomUniform(static_cast<uint64_t>(interval.count() / 10) + 1)));
    sleepCtx(stop, interval + jitter);
  }
  bool heldLogged = false;
  while (!stop.stop_requested()) {
    // After failed installations the release waits (an hour, doubling)
    // instead of stopping the worker again and again.
    std::string version = pendingVersion(app.dataDir);
    int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(env.now().time_since_epoch()).count();
    if (!version.empty() && !installDue(app.dataDir, version, nowMs)) {
      if (!heldLogged) logf("установка версии {} отложена после неудачной попытки", version);
      heldLogged = true;
      sleepCtx(stop, env.timings.restartPoll);
      continue;
    }
    if (canRestartNow(app, env)) {
      logf("перезапуск для установки обновления");
      {
        std::lock_guard<std::mutex> lk(app.mu);
        app.exitCode = 10;
      }
      if (app.quit) app.quit();
      return;
    }
    sleepCtx(stop, env.timings.restartPoll);
  }
}

}  // namespace kp
