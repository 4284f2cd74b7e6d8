// The update folder's files, the update note and the rule for a permitted
// restart.
#include <filesystem>
#include <system_error>

#include "app/globals.h"
#include "base/fs.h"
#include "platform/os.h"
#include "remote/remote_config.h"
#include "remote/tzdb.h"
#include "update/apply.h"
#include "update/release.h"
#include "update/update.h"

namespace kp {

// Keeps the files of a downloaded update in the data folder's "update" directory and decides when
// the worker may restart to install it. The check stores and drops releases through the paths
// built here, while the loop polls canRestartNow until it allows the restart. Key, own version and
// clock come in through UpdateEnv, so a test can set its own. The note, urgent flag, zone and
// items in App are accessed under app.mu.
UpdateEnv UpdateEnv::production() {
  UpdateEnv env;
  env.releaseKey = releaseKeyText();
  env.ownVersion = globals().version;
  env.now = [] { return Clock::now(); };
  return env;
}

std::string readyNote(const std::string& version) {
  return "скачана версия " + version + " — установится ночью или при следующем включении";
}

void setUpdateNote(App& app, const std::string& text) {
  std::lock_guard<std::mutex> lk(app.mu);
  app.updateNote = text;
}

// Returns 0 on failure too, so a missing file looks like an empty one.
int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(fsPath(path), ec);
  if (ec) return 0;
  return static_cast<int64_t>(n);
}

std::pair<std::string, std::string> pendingPaths(const std::string& dataDir) {
  std::string dir = joinPath(dataDir, "update");
  return {joinPath(dir, "pending.exe"), joinPath(dir, "pending.json")};
}

// Each removal ignores its error, so an absent file does not keep the others. blocked.json stays:
// a blocked version must remain blocked.
void dropPending(const std::string& dataDir) {
  auto [exe, record] = pendingPaths(dataDir);
  std::error_code ec;
  std::filesystem::remove(fsPath(exe), ec);
  std::filesystem::remove(fsPath(exe + ".part"), ec);
  std::filesystem::remove(fsPath(record), ec);
  std::filesystem::remove(fsPath(partRecordPath(dataDir)), ec);
  std::filesystem::remove(fsPath(retryPath(dataDir)), ec);
}

std::string partRecordPath(const std::string& dataDir) {
  return joinPath(joinPath(dataDir, "update"), "pending.part.json");
}

std::string blockedVersion(const std::string& dataDir) {
  std::string text;
  if (!readFile(joinPath(joinPath(dataDir, "update"), "blocked.json"), &text)) return {};
  blockedInfo b;
  (void)json::decode(text, b);  // what decoded counts; a decoding error is ignored
  return b.version;
}

bool nightWindow(TimePoint t, const std::string& zone) {
  // The cast cuts towards zero: -1.5 s becomes -1, which the test below lowers to -2.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Floor towards the past for instants before 1970.
  if (t.time_since_epoch() <
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs)))
    --secs;
  int hour;
  // An empty or unknown zone falls back to the system's local time.
  std::shared_ptr<const tzdb::Zone> z = zone.empty() ? nullptr : tzdb::findZone(zone);
  if (z) {
    hour = tzdb::civilFromSeconds(secs + z->at(secs).utoff).hour;
  } else {
    hour = os::localTime(static_cast<std::time_t>(secs)).tm_hour;
  }
  // Minutes are dropped: 03:30 is tested as 180, the same as 03:00.
  return nightAt(hour * 60);
}

bool canRestartNow(App& app, const UpdateEnv& env) {
  if (app.cfg.updateImmediately) return true;
  bool idle, urgent;
  std::string zone;
  {
    // Copied under the lock, so the zone lookup runs without holding it.
    std::lock_guard<std::mutex> lk(app.mu);
    idle = app.state.deviceToken.empty() || !app.items || app.items->empty();
    zone = app.zone;
    urgent = app.updateUrgent;
  }
  if (urgent || idle) return true;
  return nightWindow(env.now(), zone);
}

}  // namespace kp
