#include "update/apply.h"

#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/exetools.h"
#include "app/globals.h"
#include "app/guardian_timings.h"
#include "backend/download.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "update/release.h"
#include "update/update.h"

namespace kp {

namespace fs = std::filesystem;

namespace {

std::string updateDir(const std::string& dataDir) { return joinPath(dataDir, "update"); }

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fsPath(path), ec);
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(fsPath(path), ec);
}

Status renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(fsPath(from), fsPath(to), ec);
  if (ec) return Error{"rename " + from + " " + to + ": " + ec.message()};
  return {};
}

void writeBlocked(const std::string& dataDir, const std::string& version) {
  json::Value v = json::Value::object();
  v["version"] = version;
  std::error_code ec;
  fs::create_directories(fsPath(updateDir(dataDir)), ec);
  // A failed write is logged by the writer.
  writeJSONAtomic(joinPath(updateDir(dataDir), "blocked.json"), v);
}

}  // namespace

std::string appliedPath(const std::string& dataDir) {
  return joinPath(updateDir(dataDir), "applied.json");
}

std::string failedPath(const std::string& dataDir) {
  return joinPath(updateDir(dataDir), "failed.json");
}

Result<bool> applyPending(const std::string& dataDir, const std::string& exe) {
  return applyPendingWithKey(dataDir, exe, releaseKeyText());
}

Result<bool> applyPendingWithKey(const std::string& dataDir, const std::string& exe,
                                 const std::string& releaseKey) {
  const std::string& own = globals().version;
  auto [pendingExe, pendingJson] = pendingPaths(dataDir);
  std::string text;
  if (!readFile(pendingJson, &text)) return false;
  pendingInfo info;
  if (!json::decode(text, info).empty() || !exists(pendingExe)) {
    dropPending(dataDir);
    return false;
  }
  if (cmpVersion(info.version, own) <= 0 || info.version == blockedVersion(dataDir)) {
    dropPending(dataDir);
    return false;
  }
  if (Status st = verifySignatureWithKey(releaseKey, info.version, info.sha256, info.sig); !st) {
    dropPending(dataDir);
    return st.error();
  }
  auto digest = fileSha256(pendingExe);
  if (!digest || !equalFoldAscii(*digest, info.sha256)) {
    dropPending(dataDir);
    return Error{"файл обновления повреждён"};
  }
  {
    std::error_code ec;
    fs::permissions(fsPath(pendingExe),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
  }
  const auto& t = guardianTimings();
  std::string answer;
  for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(t.trialLaunchPause);
    answer = versionOf(pendingExe, t.versionQuery);
  }
  if (answer == info.version) {
    removeQuietly(failedPath(dataDir));
    appliedInfo applied{info.version, own, formatRFC3339Local(std::time(nullptr))};
    // Without the marker the release would run with no trial and no way back.
    if (!writeJSONAtomic(appliedPath(dataDir), applied))
      return Error{"не удалось записать " + appliedPath(dataDir)};
    if (Status st = replaceExe(pendingExe, exe); !st) {
      removeQuietly(appliedPath(dataDir));
      return st.error();
    }
    dropPending(dataDir);
    logf("обновление установлено: {} → {}, перезапуск", own, info.version);
    return true;
  }
  dropPending(dataDir);
  failedInfo failed;
  if (readFile(failedPath(dataDir), &text)) (void)json::decode(text, failed);
  if (failed.version != info.version) failed = failedInfo{info.version, 0};
  ++failed.fails;
  if (!answer.empty() || failed.fails > 2) {
    removeQuietly(failedPath(dataDir));
    writeBlocked(dataDir, info.version);
    return Error{fmt::format("версия {} не запускается на этом компьютере — больше не ставим", info.version)};
  }
  writeJSONAtomic(failedPath(dataDir), failed);
  return Error{fmt::format("версия {} не прошла пробный запуск (попытка {} из 3)", info.version, failed.fails)};
}

void confirmUpdate(const std::string& dataDir, const std::string& exe) {
  std::string marker = appliedPath(dataDir);
  if (!exists(marker)) return;
  removeQuietly(marker);
  removeQuietly(exe + ".old");
  logf("обновление до {} подтверждено", globals().version);
}

Status rollback(const std::string& dataDir, const std::string& exe) {
  return rollback(dataDir, exe, globals().version);
}

Status rollback(const std::string& dataDir, const std::string& exe, const std::string& badVersion) {
  std::string old = exe + ".old", bad = exe + ".bad";
  if (!exists(old)) return Error{"прежняя версия не сохранилась"};
  removeQuietly(bad);
  if (Status st = renameFile(exe, bad); !st) return st;
  if (Status st = renameFile(old, exe); !st) {
    (void)renameFile(bad, exe);
    return st;
  }
  writeBlocked(dataDir, badVersion);
  removeQuietly(appliedPath(dataDir));
  logf("версия {} не работает — возвращена прежняя, эта версия больше ставиться не будет", badVersion);
  return {};
}

void cleanupLeftovers(const std::string& exe, const std::string& dataDir) {
  removeQuietly(exe + ".bad");
  removeQuietly(exe + ".new");
  if (!exists(appliedPath(dataDir))) removeQuietly(exe + ".old");
}

}  // namespace kp
