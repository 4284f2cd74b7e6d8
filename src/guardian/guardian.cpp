#include "guardian/guardian.h"

#include "app/exetools.h"
#include "app/probes.h"
#include "guardian/install.h"
#include "guardian/supervisor.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/log.h"
#include "update/apply.h"

namespace kp {

int runGuardian(const std::string& exe, const std::vector<std::string>& arguments,
                const options& opts, const Config& cfg, const GuardianTimings& timings) {
  std::string target = installedTarget(opts.dataDir);
  // A power cut in the middle of a replacement must not leave the logon
  // path without a program.
  if (!opts.portable) (void)repairExe(target);

  // A release on trial is started by the installed copy and supervised as it
  // is: no installation, no autostart entry of its own, no update of itself.
  if (!opts.portable && isTrialCopy(exe, opts.dataDir)) {
    if (ping(cfg.port)) {
      logLine("плеер уже запущен — второй экземпляр не нужен");
      return 3;
    }
    return supervise(exe, arguments, false, opts, cfg, timings);
  }

  if (!opts.portable && !sameFile(exe, target)) {
    Status st = installAndRun(exe, target, arguments, cfg, timings);
    if (st) return 0;
    logf("установка в {} не удалась: {} — работаю с текущего места", target, st.message());
  }
  bool installed = sameFile(exe, target);

  if (cfg.autostart.value_or(true) && !opts.noAutostart && !opts.portable) {
    if (Status st = os::registerAutostart(exe); !st) logf("автозапуск: {}", st.message());
  }

  if (ping(cfg.port)) {
    logLine("плеер уже запущен — второй экземпляр не нужен");
    return 3;
  }

  if (installed) {
    // A trial that was cut short runs again (or, the third time, is dropped)
    // before anything newer is installed.
    if (!interruptedTrial(opts.dataDir).empty() &&
        handOverAfterUpdate(exe, arguments, opts.dataDir, cfg.port, timings))
      return 0;
    cleanupLeftovers(exe, opts.dataDir);
    auto applied = applyPending(opts.dataDir, exe, timings);
    if (!applied) {
      logf("обновление не применено: {}", applied.error().message);
    } else if (*applied && handOverAfterUpdate(exe, arguments, opts.dataDir, cfg.port, timings)) {
      return 0;
    }
  }
  return supervise(exe, arguments, installed, opts, cfg, timings);
}

}  // namespace kp
