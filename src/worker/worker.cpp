#include "worker/worker.h"

#include <fmt/format.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "app/app.h"
#include "app/binding.h"
#include "app/globals.h"
#include "app/probes.h"
#include "backend/report.h"
#include "backend/sync.h"
#include "base/fs.h"
#include "display/screen_power.h"
#include "display/window.h"
#include "localserver/server.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/names.h"
#include "platform/os.h"
#include "platform/power.h"
#include "platform/signals.h"
#include "platform/timefmt.h"
#include "remote/remote_config.h"
#include "update/update.h"

namespace kp {

bool updateLoopWanted(const std::string& exePath, const options& opts, const Config& cfg) {
  if (cfg.update.has_value() && !*cfg.update) return false;
  if (opts.portable) return false;
  return isInstalledCopy(exePath, opts.dataDir);
}

int runWorker(const std::string& exePath, const options& opts, const Config& cfg) {
  return runWorker(exePath, opts, cfg, WorkerDisplay{});
}

int runWorker(const std::string& exePath, const options& opts, const Config& cfg,
              const WorkerDisplay& display) {
  // Room for many connections: the local server keeps its count below this
  // limit (and any local program can open connections to it).
  (void)os::raiseOpenFileLimit();
  // 1. The port. Only one that another program listens on means that a
  // player already runs here (and so does one that no system can give);
  // any other refusal is worth another try after the guardian's pause.
  auto listener = listenLoopback(cfg.port);
  if (!listener) {
    if (cfg.port < 1 || cfg.port > 65535 || somethingListens(cfg.port)) {
      logf("порт {} занят — плеер уже запущен, выходим ({})", cfg.port, listener.error().message);
      return 3;
    }
    logf("не удалось открыть порт {}: {}", cfg.port, listener.error().message);
    return kExitPortUnusable;
  }
  logf("=== {} {}: показ запущен, данные: {}", names::kProduct, globals().version, opts.dataDir);
  os::setDPIAware();

  // Shared with the browser task, which may outlive the stop sequence.
  std::shared_ptr<App> app = newApp(opts.dataDir, cfg);
  loadRemote(*app);
  migrateServer(*app);
  if (opts.reset) resetPairing(*app);
  if (!opts.server.empty()) {
    setServer(*app, opts.server);
  } else if (!cfg.server.empty() && app->snapshot().server.empty()) {
    setServer(*app, cfg.server);
  }
  os::keepAwake();

  std::stop_source stopSource;
  app->quit = [stopSource]() mutable { stopSource.request_stop(); };
  std::stop_token stop = stopSource.get_token();

  auto signalWatcher = os::StopSignals::start([q = app->quit] { q(); });
  if (!signalWatcher) logf("сигналы остановки: {}", signalWatcher.error().message);

  Listener& lis = **listener;
  std::thread server([&] { serve(*app, lis); });

  // The backend loops end with the stop token; they are joined before the
  // App goes away. Both run on the production waits of the sync record.
  const SyncEnv syncEnv = SyncEnv::production();
  std::jthread syncTask([&a = *app, &syncEnv, stop] { syncLoop(stop, a, syncEnv); });
  std::jthread reportTask([&a = *app, &syncEnv, stop] { reportLoop(stop, a, syncEnv.timings); });

  // The update loop runs only on the installed copy, unless turned off.
  std::jthread updateTask;
  if (updateLoopWanted(exePath, opts, cfg)) updateTask = std::jthread([&a = *app, stop] { updateLoop(a, stop); });

  std::string page = fmt::format("http://127.0.0.1:{}/", cfg.port);
  auto browserDone = std::make_shared<DoneFlag>();
  std::thread browser;
  if (opts.noBrowser) {
    browserDone->set();
    logf("окно показа не открывается (--no-browser), страница: {}", page);
  } else {
    browser = std::thread(
        [stop, app, dir = opts.dataDir, page, windowed = opts.windowed, cfg, display, browserDone] {
          runBrowser(stop, *app, dir, page, windowed, cfg, display.system, display.timings);
          browserDone->set();
        });
  }

  // The display switched off outside opening hours, when configured.
  std::jthread screenTask;
  if (cfg.screenOffOutsideHours)
    screenTask = std::jthread([&a = *app, stop] { runScreenPower(stop, a); });

  // Stop sequence.
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, stop, [] { return false; });
  }
  bool browserClosed = browserDone->waitFor(display.closeWait);
  if (browser.joinable()) {
    if (browserClosed) {
      browser.join();
    } else {
      // Not waited for any further: the task holds what it uses until the
      // process ends. Its window is closed here all the same, so that no
      // browser outlives the worker.
      browser.detach();
      logf("окно показа не закрылось за {} — закрываю браузер", formatDuration(display.closeWait));
      int n = display.system.killProfileBrowsers(browserProfile(opts.dataDir));
      if (n > 0) logf("окно показа закрыто (процессов браузера: {})", n);
    }
  }
  // A display switched off for the night is switched on before the worker ends.
  if (screenTask.joinable()) screenTask.join();
  lis.close();
  server.join();
  int64_t code;
  {
    std::lock_guard<std::mutex> lk(app->mu);
    code = app->exitCode;
  }
  logf("показ остановлен (код {})", code);
  stopSource.request_stop();
  return static_cast<int>(code);
}

}  // namespace kp
