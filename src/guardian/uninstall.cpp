#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/config.h"
#include "app/guardian_timings.h"
#include "app/probes.h"
#include "base/fs.h"
#include "guardian/guardian.h"
#include "platform/autostart.h"
#include "platform/log.h"
#include "platform/protect.h"

namespace kp {

namespace fs = std::filesystem;

int runUninstall(const std::string& exe, const options& opts, const GuardianTimings& timings) {
  // Nothing of the uninstall reaches the console, not even a complaint about
  // the configuration.
  log::setConsoleEnabled(false);
  std::string exeDir = exe.empty() ? std::string(".") : pathUtf8(fsPath(exe).parent_path());
  Config cfg = loadConfig(exeDir);
  if (opts.port > 0) cfg.port = opts.port;
  int64_t port = cfg.port;

  if (ping(port) || portBusy(port)) {
    requestQuit(port);
    (void)waitStopped(port, timings.installWait, timings.probes);
  }
  (void)os::unregisterAutostart();

  const std::string& data = opts.dataDir;
  const bool keepCopy = isInstalledCopy(exe, data);
  // A player that has just let go of its port may hold its files for a few
  // moments more while its processes end (Windows keeps a running program's
  // file and open files from being removed): what resists is tried again.
  const auto until = std::chrono::steady_clock::now() + timings.installWait;
  for (;;) {
    bool left = false;
    // remote.json too: without it the data folder would never be left empty.
    for (const char* name : {"videos", "browser", "update", "state.json", "playlist.json",
                             "remote.json", "player.log", "player.log.old"}) {
      std::error_code ec;
      fs::remove_all(fsPath(joinPath(data, name)), ec);
      left = left || fs::exists(fsPath(joinPath(data, name)), ec);
    }
    if (!keepCopy) {
      std::error_code ec;
      fs::remove_all(fsPath(joinPath(data, "app")), ec);
      fs::remove(fsPath(data), ec);
      left = left || fs::exists(fsPath(data), ec);
    }
    if (!left || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The key that protected the device token in state.json.
  (void)os::removeProtectionKey();
  return 0;
}

}  // namespace kp
