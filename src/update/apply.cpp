/*
 * Carries a downloaded release from the pending files through a trial to its outcome, keeping the
 * state in small JSON records in the update folder so that it survives restarts.
 * applyPendingWithKey checks the release and leaves a trial copy with its marker; confirmUpdate,
 * rollback or interruptedTrial later clears that marker. The steps are ordered so that a cut
 * between two of them leaves a state the next start can recognise. Failed launches before
 * installation and interrupted trials after it share failed.json, but a successful version check
 * clears it in between.
 */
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
#include "platform/files.h"
#include "platform/log.h"
#include "platform/names.h"
#include "platform/timefmt.h"
#include "update/release.h"
#include "update/update.h"

namespace kp {

namespace fs = std::filesystem;

namespace {

// The longest a failed installation holds the release back.
constexpr std::chrono::hours kLongestHold{24};

std::string updateDir(const std::string& dataDir) { return joinPath(dataDir, "update"); }

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fsPath(path), ec);
}

// A missing file is no error, and a failed removal goes unreported, so callers must not count on
// the path being free afterwards.
void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(fsPath(path), ec);
}

void writeBlocked(const std::string& dataDir, const std::string& version) {
  json::Value v = json::Value::object();
  v["version"] = version;
  std::error_code ec;
  fs::create_directories(fsPath(updateDir(dataDir)), ec);
  // A failed write is logged by the writer.
  writeJSONAtomic(joinPath(updateDir(dataDir), "blocked.json"), v);
}


// A missing record, or one naming another version, gives a count of 0 for the version asked about,
// so callers can simply add one.
failedInfo readFailed(const std::string& dataDir, const std::string& version) {
  failedInfo failed;
  std::string text;
  if (readFile(failedPath(dataDir), &text)) (void)json::decode(text, failed);
  if (failed.version != version) failed = failedInfo{version, 0};
  return failed;
}

// Counts a failed installation of the pending release and sets when the
// worker may stop for it again: after an hour, doubling up to a day (a
// guardian start tries at once). Gives the text for the log.
std::string holdInstallation(const std::string& dataDir, const std::string& version) {
  retryInfo r;
  std::string text;
  if (readFile(retryPath(dataDir), &text)) (void)json::decode(text, r);
  if (r.version != version) r = retryInfo{version, 0, 0};
  ++r.fails;
  // The first three failures give 1, 2 and 4 hours. The exponent is limited because the count is
  // not, and shifting a 64-bit value by 64 or more is undefined.
  auto delay = std::chrono::hours(1) * (int64_t{1} << std::min<int64_t>(r.fails - 1, 4));
  delay = std::min<std::chrono::hours>(delay, kLongestHold);
  // Wall-clock time, since the moment must still mean something after a restart; installDue deals
  // with a clock that is set back.
  r.notBeforeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch() + delay)
                      .count();
  std::error_code ec;
  fs::create_directories(fsPath(updateDir(dataDir)), ec);
  writeJSONAtomic(retryPath(dataDir), r);
  return fmt::format("попытка {}, следующая не раньше чем через {} или при следующем запуске", r.fails,
                     formatDuration(delay));
}

}  // namespace

std::string appliedPath(const std::string& dataDir) {
  return joinPath(updateDir(dataDir), "applied.json");
}

std::string failedPath(const std::string& dataDir) {
  return joinPath(updateDir(dataDir), "failed.json");
}

std::string retryPath(const std::string& dataDir) {
  return joinPath(updateDir(dataDir), "retry.json");
}

std::string trialExePath(const std::string& dataDir) {
  return joinPath(joinPath(dataDir, "app"), names::kTrialExeName);
}

bool isTrialCopy(const std::string& exe, const std::string& dataDir) {
  return !exe.empty() && os::sameFile(exe, trialExePath(dataDir));
}

Result<bool> applyPending(const std::string& dataDir, const std::string& exe,
                          const GuardianTimings& timings) {
  return applyPendingWithKey(dataDir, exe, releaseKeyText(), timings);
}

Result<bool> applyPendingWithKey(const std::string& dataDir, [[maybe_unused]] const std::string& exe,
                                 const std::string& releaseKey, const GuardianTimings& t) {
  const std::string& own = globals().version;
  auto [pendingExe, pendingJson] = pendingPaths(dataDir);
  std::string text;
  // Without a readable record the folder is left as it is, because a partial download may be
  // waiting there; a record that does not decode is dropped below.
  if (!readFile(pendingJson, &text)) return false;
  pendingInfo info;
  if (!json::decode(text, info) || !exists(pendingExe)) {
    dropPending(dataDir);
    return false;
  }
  if (cmpVersion(info.version, own) <= 0 || info.version == blockedVersion(dataDir)) {
    dropPending(dataDir);
    return false;
  }
  // The signature comes before the digest: it vouches for info.sha256, which the file is then
  // measured against. Both must pass before the file is launched.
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
    // The launch below needs the execute permission. An error here is not reported.
    std::error_code ec;
    fs::permissions(fsPath(pendingExe),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
  }
  std::string answer;
  // Only silence is retried, giving at most three launches with two pauses; any answer, even a
  // wrong version, ends the loop.
  for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(t.trialLaunchPause);
    answer = versionOf(pendingExe, t.versionQuery);
  }
  if (answer == info.version) {
    removeQuietly(failedPath(dataDir));
    // The installed copy is not touched: until the trial is confirmed, every
    // start at logon runs the previous version, which resumes the trial.
    const std::string trial = trialExePath(dataDir);
    // Copied under a side name and then moved, so that a copy cut short never lies under the trial
    // name. The marker follows last: a trial copy without one is just a leftover for
    // cleanupLeftovers.
    Status st = copyFile(pendingExe, trial + ".new");
    if (st) st = os::replaceFile(trial + ".new", trial);
    if (st) {
      appliedInfo applied{info.version, own, formatRFC3339Local(std::time(nullptr))};
      if (!writeJSONAtomic(appliedPath(dataDir), applied)) {
        st = Error{"не удалось записать " + appliedPath(dataDir)};
        removeQuietly(trial);
      }
    }
    // The release itself passed its checks, so the pending files stay for another attempt, held
    // back by retry.json.
    if (!st) {
      removeQuietly(trial + ".new");
      return Error{st.message() + " — " + holdInstallation(dataDir, info.version)};
    }
    removeQuietly(retryPath(dataDir));
    dropPending(dataDir);
    logf("обновление установлено: {} → {}, перезапуск", own, info.version);
    return true;
  }
  dropPending(dataDir);
  failedInfo failed = readFailed(dataDir, info.version);
  ++failed.fails;
  // A wrong answer blocks at once, silence only on the third round: stored counts of 0 and 1
  // become 1 and 2 and are saved, while 2 becomes 3 and blocks.
  if (!answer.empty() || failed.fails > 2) {
    removeQuietly(failedPath(dataDir));
    writeBlocked(dataDir, info.version);
    return Error{fmt::format("версия {} не запускается на этом компьютере — больше не ставим", info.version)};
  }
  writeJSONAtomic(failedPath(dataDir), failed);
  return Error{fmt::format("версия {} не прошла пробный запуск (попытка {} из 3)", info.version, failed.fails)};
}

Status confirmUpdate(const std::string& dataDir, const std::string& exe) {
  std::string marker = appliedPath(dataDir);
  if (!exists(marker)) return {};
  // One rename puts the confirmed version where logon starts it.
  if (Status st = replaceExe(trialExePath(dataDir), exe); !st) return st;
  // Removed only after the replacement succeeded. If the program is cut off in between,
  // interruptedTrial finds a marker that is no newer than the running version and clears it.
  removeQuietly(marker);
  removeQuietly(failedPath(dataDir));
  removeQuietly(exe + ".old");
  logf("обновление до {} подтверждено", globals().version);
  return {};
}

// Fits only a call from the trial copy itself; from the installed copy it would block the previous
// version, so badVersion must be passed there.
Status rollback(const std::string& dataDir, const std::string& exe) {
  return rollback(dataDir, exe, globals().version);
}

Status rollback(const std::string& dataDir, const std::string& exe, const std::string& badVersion) {
  // Checked before anything changes, so on this error the marker and the trial copy remain and
  // nothing is blocked.
  if (!exists(exe)) return Error{"прежняя версия не сохранилась"};
  // Blocked before the marker goes: if cut off here, interruptedTrial sees the block and ends the
  // trial instead of running it again.
  writeBlocked(dataDir, badVersion);
  removeQuietly(appliedPath(dataDir));
  removeQuietly(failedPath(dataDir));
  // A trial copy that still runs goes at the next start's clean-up.
  removeQuietly(trialExePath(dataDir));
  logf("версия {} не работает — возвращена прежняя, эта версия больше ставиться не будет", badVersion);
  return {};
}

void cleanupLeftovers(const std::string& exe, const std::string& dataDir) {
  removeQuietly(exe + ".bad");
  removeQuietly(exe + ".new");
  removeQuietly(exe + ".old");
  // The marker's existence alone decides; its content is not read, so even a damaged one protects
  // the trial copy.
  if (!exists(appliedPath(dataDir))) {
    removeQuietly(trialExePath(dataDir));
    removeQuietly(trialExePath(dataDir) + ".new");
  }
}

std::string interruptedTrial(const std::string& dataDir) {
  std::string marker = appliedPath(dataDir);
  std::string text;
  if (!readFile(marker, &text)) return {};
  appliedInfo info;
  (void)json::decode(text, info);  // what decoded counts
  auto endTrial = [&] {
    removeQuietly(marker);
    removeQuietly(trialExePath(dataDir));
  };
  // Confirmed but the marker outlived it, or nothing left to try.
  if (cmpVersion(info.version, globals().version) <= 0 || !exists(trialExePath(dataDir)) ||
      info.version == blockedVersion(dataDir)) {
    endTrial();
    return {};
  }
  failedInfo failed = readFailed(dataDir, info.version);
  ++failed.fails;
  // With no earlier count, the first two interruptions store 1 and 2 and announce attempts 2 and
  // 3; the next makes 3 and blocks the version.
  if (failed.fails > 2) {
    removeQuietly(failedPath(dataDir));
    writeBlocked(dataDir, info.version);
    endTrial();
    logf("пробный запуск версии {} прерывался трижды — эта версия больше ставиться не будет", info.version);
    return {};
  }
  // Saved before the version is returned, so that the count already stands if the new run is cut
  // short too.
  writeJSONAtomic(failedPath(dataDir), failed);
  logf("пробный запуск версии {} прервался — запускаю его снова (попытка {} из 3)", info.version,
       failed.fails + 1);
  return info.version;
}

bool installDue(const std::string& dataDir, const std::string& version, int64_t nowMs) {
  std::string text;
  if (!readFile(retryPath(dataDir), &text)) return true;
  retryInfo r;
  if (!json::decode(text, r) || r.version != version) return true;
  // A moment further ahead than any hold reaches: the clock was set back
  // since the hold began, and the hold is over rather than stretched by it.
  int64_t longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestHold).count();
  // A hold ending in 2 hours becomes 27 hours away when the clock goes back 25, and is lifted; set
  // back by 1 hour it is 3 hours away and stays. The new moment is saved because otherwise a
  // distance of 24.5 hours would shrink to 23.5 an hour later and the hold would return.
  if (r.notBeforeMs - nowMs > longestMs) {
    r.notBeforeMs = nowMs;
    writeJSONAtomic(retryPath(dataDir), r);
    logf("часы компьютера переведены назад — установка версии {} больше не отложена", version);
    return true;
  }
  return nowMs >= r.notBeforeMs;
}

}  // namespace kp
