#include "guardian/guardian.h"

#include "app/probes.h"
#include "guardian/install.h"
#include "guardian/supervisor.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/log.h"
#include "update/apply.h"

namespace kp {

int runGuardian(const std::string& exe, const std::vector<std::string>& arguments,
                const options& opts, const Config& cfg) {
  std::string target = installedTarget(opts.dataDir);
  if (!opts.portable && !sameFile(exe, target)) {
    Status st = installAndRun(exe, target, arguments, cfg);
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
    cleanupLeftovers(exe, opts.dataDir);
    auto applied = applyPending(opts.dataDir, exe);
    if (!applied) {
      logf("обновление не применено: {}", applied.error().message);
    } else if (*applied && handOverAfterUpdate(exe, arguments, opts.dataDir, cfg.port)) {
      return 0;
    }
  }
  return supervise(exe, arguments, installed, opts, cfg);
}

}  // namespace kp
