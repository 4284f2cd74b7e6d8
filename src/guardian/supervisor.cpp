#include "guardian/supervisor.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "app/exetools.h"
#include "app/guardian_timings.h"
#include "app/options.h"
#include "app/probes.h"
#include "guardian/install.h"
#include "base/fs.h"
#include "base/json.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/timefmt.h"
#include "update/apply.h"

namespace kp {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

constexpr int kQuickCrashLimit = 5;
constexpr int kTrialCrashLimit = 3;

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fsPath(path), ec);
}

// What the supervisor waits for while a worker runs: the worker's end (posted
// by its waiter) and stop requests (posted by the signal watcher), each in a
// slot of its own that holds one event; further stop requests are dropped.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<os::ExitStatus>> exit;
  bool stop = false;
  bool trialOver = false;  // the trial window of the running worker has passed

  void postExit(Result<os::ExitStatus> r) {
    {
      std::lock_guard lock(mu);
      exit.emplace(std::move(r));
    }
    cv.notify_all();
  }
  void postStop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  }
  void postTrialOver() {
    {
      std::lock_guard lock(mu);
      trialOver = true;
    }
    cv.notify_all();
  }
};

// Asks the worker to end (an interrupt where the system has one, else its
// /quit), waits for its end for the grace period, then ends it and
// everything it started.
void stopWorker(os::SupervisedProcess& worker, int64_t port, Events& events,
                std::chrono::milliseconds grace) {
  if (!worker.interrupt()) requestQuit(port);
  std::unique_lock lock(events.mu);
  if (!events.cv.wait_for(lock, grace, [&] { return events.exit.has_value(); })) {
    lock.unlock();
    worker.killTree();
  }
}

// A one-shot timer whose action runs on a thread of its own; cancelling it
// before it fires keeps the action from running.
class TrialTimer {
 public:
  TrialTimer(std::chrono::milliseconds after, std::function<void()> action)
      : thread_([after, action = std::move(action)](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          if (!cv.wait_for(lock, stop, after, [] { return false; }) && !stop.stop_requested())
            action();
        }) {}
  void cancel() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

// The worker's command line: the role first, where it holds whatever follows
// (parsing ends at the first argument that is not an option, such as a stray
// word or the second half of an unquoted folder with a space). A worker option
// among the guardian's own arguments (which can only have said false) is left
// out: a guardian never starts a guardian.
std::vector<std::string> withWorkerFlag(const std::vector<std::string>& args) {
  std::vector<std::string> out{"--worker"};
  for (const auto& a : args) {
    auto opt = optionArg(a);
    if (!opt || opt->name != "worker") out.push_back(a);
  }
  return out;
}

}  // namespace

int64_t exitCodeOf(const Result<os::ExitStatus>& wait) {
  if (!wait.ok()) return -1;
  if (!wait->exited) return -1;
  return static_cast<int64_t>(wait->code);
}

bool handOverAfterUpdate(const std::string& exe, const std::vector<std::string>& arguments,
                         const std::string& dataDir, int64_t port, const GuardianTimings& t) {
  appliedInfo info;
  std::string text;
  if (readFile(appliedPath(dataDir), &text)) (void)json::decode(text, info);
  std::string trial = trialExePath(dataDir);
  auto proc = os::SupervisedProcess::start(trial, dropResetArgs(arguments));
  if (!proc) {
    // The marker stays: the next start of the installed copy resumes the trial.
    logf("не удалось запустить {}: {}", trial, proc.error().message);
    return false;
  }
  std::shared_ptr<os::SupervisedProcess> child = std::move(*proc);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto code = std::make_shared<std::atomic<int64_t>>(-1);
  // The waiter keeps what it needs: the new guardian outlives this one.
  std::thread([child, ended, code] {
    code->store(exitCodeOf(child->wait()));
    ended->store(true);
  }).detach();

  auto deadline = steady_clock::now() + t.handOverCheck;
  std::string answered;
  while (!ended->load() && steady_clock::now() < deadline) {
    answered = pingVersion(port);
    // Only the version on trial proves that it runs, not any player's answer.
    if (!answered.empty() && answered == info.version) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (ended->load()) {
    logf("новая версия {} завершилась (код {}), не дав ответа — возвращаю прежнюю", info.version,
         code->load());
  } else {
    child->killTree();
    if (!answered.empty())
      logf("вместо новой версии {} отвечает версия {} — возвращаю прежнюю", info.version, answered);
    else
      logf("новая версия {} не ответила за {} после запуска — возвращаю прежнюю", info.version,
           formatDuration(t.handOverCheck));
  }
  if (Status st = rollback(dataDir, exe, info.version); !st)
    logf("откат обновления не удался: {}", st.message());
  return false;
}

int supervise(const std::string& exe, const std::vector<std::string>& arguments, bool installed,
              const options& opts, const Config& cfg,
              const GuardianTimings& t) {
  const std::string& dataDir = opts.dataDir;
  std::string marker = appliedPath(dataDir);
  // A release on trial runs from its trial copy; the installed copy beside it
  // stays the previous version until the trial is confirmed.
  const bool trialCopy = isTrialCopy(exe, dataDir);
  const std::string target = installedTarget(dataDir);

  auto events = std::make_shared<Events>();
  os::StopSignalOptions so;
  so.hangup = false;
  so.endSessionWait = t.stopGrace + std::chrono::seconds(2);
  auto watcher = os::StopSignals::start([events] { events->postStop(); }, so);
  if (!watcher) logf("сигналы остановки: {}", watcher.error().message);

  bool firstStart = true;
  int quickCrashes = 0;
  int trialCrashes = 0;
  for (;;) {
    std::vector<std::string> args = firstStart ? arguments : dropResetArgs(arguments);
    firstStart = false;
    auto started = steady_clock::now();
    auto proc = os::SupervisedProcess::start(exe, withWorkerFlag(args));
    if (!proc) {
      logf("не удалось запустить показ: {}", proc.error().message);
      std::this_thread::sleep_for(t.startFailPause);
      continue;
    }
    std::shared_ptr<os::SupervisedProcess> worker = std::move(*proc);

    bool trial = trialCopy && exists(marker);
    {
      std::lock_guard lock(events->mu);
      events->exit.reset();
      events->trialOver = false;
    }
    std::optional<TrialTimer> timer;
    if (trial) timer.emplace(t.trialWindow, [events] { events->postTrialOver(); });
    // The waiter holds what it needs; the supervisor may leave without it.
    std::thread([events, worker] { events->postExit(worker->wait()); }).detach();

    std::unique_lock lock(events->mu);
    events->cv.wait(lock, [&] { return events->exit.has_value() || events->stop || events->trialOver; });
    if (!events->exit && !events->stop) {
      // The worker ran through the trial window: the release replaces the
      // installed copy, which then takes over, so that everything runs from
      // there again (the next update included).
      lock.unlock();
      if (Status st = confirmUpdate(dataDir, target); !st) {
        logf("обновление не подтверждено: {} — повторю при следующем запуске показа", st.message());
      } else {
        stopWorker(*worker, cfg.port, *events, t.stopGrace);
        if (spawn(target, dropResetArgs(arguments), t.probes)) return 0;
        continue;
      }
      lock.lock();
      events->cv.wait(lock, [&] { return events->exit.has_value() || events->stop; });
    }
    if (!events->exit) {
      // Asked to stop: the worker gets its grace period, then it and
      // everything it started (the browser) are ended.
      lock.unlock();
      if (timer) timer->cancel();
      stopWorker(*worker, cfg.port, *events, t.stopGrace);
      return 0;
    }
    Result<os::ExitStatus> result = std::move(*events->exit);
    events->exit.reset();
    lock.unlock();
    if (timer) timer->cancel();

    int64_t code = exitCodeOf(result);
    auto ran = steady_clock::now() - started;
    if (code == 0) return 0;
    if (code == 3) return 3;
    if (code == 10) {
      if (installed) {
        auto applied = applyPending(dataDir, exe, t);
        if (!applied) {
          logf("обновление не применено: {}", applied.error().message);
        } else if (*applied && handOverAfterUpdate(exe, arguments, dataDir, cfg.port, t)) {
          return 0;
        }
      }
      continue;
    }

    if (code == kExitSystemShutdown) {
      logLine("показ остановлен системой (Windows завершает работу?) — перезапускаю");
    } else {
      logf("показ аварийно завершился (код {}, проработал {}) — перезапускаю", code,
           formatDuration(std::chrono::round<std::chrono::seconds>(ran)));
    }
    if (code != kExitSystemShutdown && trial && ran < t.trialWindow && exists(marker)) {
      if (++trialCrashes >= kTrialCrashLimit) {
        // The installed copy is the previous version: it takes over again.
        if (Status st = rollback(dataDir, target); !st) {
          logf("откат обновления не удался: {}", st.message());
        } else if (spawn(target, dropResetArgs(arguments), t.probes)) {
          return 0;
        }
      }
    }
    quickCrashes = ran < t.quickRun ? quickCrashes + 1 : 0;
    std::this_thread::sleep_for(quickCrashes >= kQuickCrashLimit ? t.crashLoopPause : t.restartPause);
  }
}

}  // namespace kp
