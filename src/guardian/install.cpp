/*
 * Probes the version at the target path and the port first, then lets those answers decide between
 * replacing the copy, leaving it, and starting it. A replacement happens only once the port is
 * free. The configuration is carried over after that and before the spawn, so the started copy
 * finds it in place.
 */
#include "guardian/install.h"

#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "app/exetools.h"
#include "app/globals.h"
#include "app/guardian_timings.h"
#include "app/probes.h"
#include "base/fs.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/names.h"

namespace kp {

namespace fs = std::filesystem;

namespace {

// config.json beside the running executable goes into the player folder when
// the two differ. Written through a temporary file and a rename, so that a
// power cut never leaves a torn configuration.
void carryConfig(const std::string& exe, const std::string& playerDir) {
  std::string source;
  if (!readFile(joinPath(pathUtf8(fsPath(exe).parent_path()), "config.json"), &source)) return;
  std::string dest = joinPath(playerDir, "config.json");
  std::string present;
  // Also ends the case where the executable already runs from the player folder: source and
  // destination are then one file.
  if (readFile(dest, &present) && present == source) return;
  std::string tmp = dest + ".tmp";
  if (!os::writeFileSynced(tmp, source) || !os::replaceFile(tmp, dest)) {
    std::error_code ec;
    fs::remove(fsPath(tmp), ec);
    return;
  }
  logLine("config.json скопирован в папку плеера");
}

}  // namespace

std::string installedTarget(const std::string& dataDir) {
  return joinPath(joinPath(dataDir, "app"), names::kExeName);
}

Status installAndRun(const std::string& exe, const std::string& target,
                     const std::vector<std::string>& arguments, const Config& cfg,
                     const GuardianTimings& timings) {
  const std::string& own = globals().version;
  int64_t port = cfg.port;
  fs::path playerDir = fsPath(target).parent_path();
  std::string dataDir = pathUtf8(playerDir.parent_path());

  std::string installed = versionOf(target, timings.versionQuery);
  bool player = ping(port);
  bool busy = player || portBusy(port);
  // An empty version counts as older (cmp is 1), so a missing copy or one without a usable answer
  // is replaced.
  int cmp = installed.empty() ? 1 : cmpVersion(own, installed);
  if (cmp > 0) {
    if (!installed.empty())
      logf("обновление установленной версии {} → {}", installed, own);
    else
      logf("установка версии {} в {}", own, target);
    if (busy) {
      requestQuit(port);
      // Giving up here comes before replaceExe, so the installed copy is still untouched.
      if (!waitStopped(port, timings.installWait, timings.probes))
        return Error{"запущенный плеер не остановился"};
    }
    if (Status st = replaceExe(exe, target); !st) return st;
    std::error_code ec;
    // Update state kept for the replaced version, such as a blocked release, goes too; a failure
    // to delete it is ignored.
    fs::remove_all(fsPath(joinPath(dataDir, "update")), ec);
    // The port has been freed or was never held; a stale true would skip the spawn below.
    busy = false;
  } else if (cmp < 0) {
    logf("уже установлена более новая версия {} — запускаю её", installed);
  }
  carryConfig(exe, pathUtf8(playerDir));
  if (busy) {
    if (!player) logf("порт {} занят другой программой, а не плеером — плеер не запущен", port);
    return {};
  }
  return spawn(target, arguments, timings.probes);
}

}  // namespace kp
