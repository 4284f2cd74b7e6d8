/*
 * runBrowser repeats one cycle until its token is cancelled: find a browser, end leftovers of the
 * profile, launch on the wanted monitor, let watchWindow follow the launch, then end it and pause.
 * watchWindow paces the ticks in real time, while WindowWatch decides from the page's heartbeat,
 * the wanted monitor and the profile's processes whether the launch is over. A waiter thread
 * reports the end of the launched process through EndedSignal. Processes are recognised by the
 * profile path in their command line, because the window may belong to another process than the
 * launched one.
 */
#include "app/guard_action.h"
#include "display/window.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/log.h"
#include "platform/names.h"
#include "platform/process_memory.h"
#include "platform/processes.h"
#include "platform/timefmt.h"

namespace kp {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A duration rounded to a tenth of a second, halves away from zero.
nanoseconds tenths(nanoseconds d) {
  constexpr int64_t kTenth = 100'000'000;
  int64_t ns = d.count();
  int64_t r = ns % kTenth;
  if (r < 0) r = -r;
  // Works on the magnitude, so both signs round alike: 1.25 s leaves r = 50 ms, and since r + r
  // reaches a full tenth it becomes 1.3 s, just as -1.25 s becomes -1.3 s.
  int64_t down = ns - (ns < 0 ? -r : r);
  if (r + r < kTenth) return nanoseconds(down);
  return nanoseconds(ns < 0 ? down - kTenth : down + kTenth);
}

// How much of a browser's error stream is kept, and how much of it is logged
// when the browser ends without showing the page.
constexpr size_t kBrowserErrorTail = 4096;
constexpr size_t kBrowserOutputLines = 3;
// Limits the joined text alone; the "…" put in front of a clipped line comes on top.
constexpr size_t kBrowserOutputBytes = 300;

// Only the process's name is lowered here, so the entries of kBrowserProcessNames must be lower
// case to match.
bool isBrowserProcessName(const std::string& exeName) {
  std::string lower = toLowerAscii(exeName);
  for (std::string_view name : names::kBrowserProcessNames)
    if (lower == name) return true;
  return false;
}

}  // namespace

// ---- placement ----------------------------------------------------------------

std::optional<os::ScreenRect> monitorRect(int64_t wanted, const std::vector<Monitor>& monitors) {
  // Uses the same lookup as placeWindow, so the watch compares its rectangle with one chosen by
  // the same rule.
  std::optional<Monitor> m = monitorByNumber(monitors, wanted);
  if (!m) return std::nullopt;
  return os::ScreenRect{m->X, m->Y, m->W, m->H};
}

Placement placeWindow(int64_t wanted, const std::vector<Monitor>& monitors) {
  // The number is kept as asked, whatever the lookup finds, because tick() compares it with
  // wantedMonitor(); storing a different one would end every launch at its first tick.
  Placement p{wanted, std::nullopt, std::nullopt};
  std::optional<Monitor> m = monitorByNumber(monitors, wanted);
  if (!m) return p;
  // The browser counts in pixels of the scaled desktop.
  int scale = m->scalePct();
  // At 150% a width of 1920 becomes 1280; at 100% or less the value stays. The division drops
  // fractions, so 1366 at 125% gives 1092.
  auto dip = [scale](int v) { return scale > 100 ? v * 100 / scale : v; };
  p.box = WindowBox{dip(m->X), dip(m->Y), dip(m->W), dip(m->H)};
  p.rect = os::ScreenRect{m->X, m->Y, m->W, m->H};
  logf("окно показа — на мониторе {} ({}×{} от {},{}, масштаб {}%)", wanted, m->W, m->H, m->X, m->Y,
       scale);
  return p;
}

// ---- the ended signal ---------------------------------------------------------

void EndedSignal::raise() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool EndedSignal::raised() {
  std::lock_guard lock(mu_);
  return raised_;
}

// With untilRaised false the condition can never hold, so only the deadline or the token ends the
// wait. A cancelled wait still returns true if the signal was already up, so callers must test the
// token first.
bool EndedSignal::waitUntil(std::stop_token stop, MonoTime deadline, bool untilRaised) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, stop, deadline, [&] { return untilRaised && raised_; });
}

// ---- the watch -----------------------------------------------------------------

WindowWatch::WindowWatch(App& app, const BrowserSystem& sys, const BrowserTimings& timings,
                         MonoTime launch, std::string profile, int64_t monitor, LaunchPlace place)
    : app_(app),
      sys_(sys),
      timings_(timings),
      launch_(launch),
      profile_(std::move(profile)),
      monitor_(monitor),
      place_(place),
      prevTick_(sys.now()) {}

// Does not end the watch: the launched process may have passed the window on to another one. It
// only sets exited_, which lets tick() look for remaining processes. The count serves the log,
// with -1 when the list could not be taken.
void WindowWatch::ended(MonoTime now) {
  auto list = sys_.profileBrowsers(profile_);
  int64_t count = list ? static_cast<int64_t>(list->size()) : -1;
  logf(
      "процесс браузера, запущенный плеером, завершился через {}; процессов браузера с профилем "
      "плеера: {}",
      formatDuration(tenths(now - launch_)), count);
  exited_ = true;
}

void WindowWatch::fitWindow() {
  // A launch without a rectangle (windowed, or no monitor at the time) is never moved, even if a
  // monitor appears later.
  if (!place_.rect || !sys_.fitWindows || !sys_.listMonitors) return;
  std::optional<os::ScreenRect> target = monitorRect(monitor_, sys_.listMonitors());
  if (!target) return;  // no monitor at all: nothing to cover until one comes back
  bool changed = *target != *place_.rect;
  // A new rectangle clears both flags, so the move onto it, or its failure, is logged afresh.
  if (changed) {
    place_.rect = target;
    fitLogged_ = false;
    fitFailLogged_ = false;
  }
  // The launched process holds the window; once it has ended, the window is
  // with another process of the profile.
  std::vector<int64_t> pids{place_.pid};
  if (exited_) {
    auto list = sys_.profileBrowsers(profile_);
    if (!list) return;
    pids = std::move(*list);
  }
  if (pids.empty()) return;
  auto fit = sys_.fitWindows(pids, *target);
  if (!fit) {
    // One line per run of failures: the attempt is repeated at each tick, and the next success
    // clears the flag.
    if (!fitFailLogged_) logf("окно показа не переставить: {}", fit.error().message);
    fitFailLogged_ = true;
    return;
  }
  fitFailLogged_ = false;
  // Only the message is limited to once per rectangle; the windows are still fitted at every tick.
  if (fit->moved == 0 || fitLogged_) return;
  fitLogged_ = true;
  std::string where = fmt::format("{}×{} от {},{}", target->w, target->h, target->x, target->y);
  guardAction(app_, std::string(changed ? "монитор окна показа изменился — окно поставлено на "
                                       : "окно показа не закрывало монитор — поставлено на ") +
                   where);
}

// Works in two phases: while the page is alive it learns how many page processes go with a beating
// page, and once the silence passes the limit it compares the present count with that number.
std::optional<int> WindowWatch::pageProcessLost(MonoTime t, MonoTime beat, MonoTime alive) {
  if (!sys_.profilePageProcesses) return std::nullopt;
  auto n = sys_.profilePageProcesses(profile_);
  // Silence is measured from alive, not beat, so waking from sleep does not look like a lost page.
  // Example: 3 processes counted at second 10 and a beat at 10.4 make the tick at 11 adopt 3. A
  // count newer than the last beat is not adopted, as the page may already have been gone.
  if (t - alive <= timings_.pageLossLimit) {
    // A count taken before the latest heartbeat holds the page's own process.
    if (counted_ && counted_->at < beat) pageProcesses_ = counted_->n;
    // Cleared first, so that a failed count leaves nothing rather than an outdated number.
    counted_.reset();
    if (n) counted_ = PageCount{t, *n};
    return std::nullopt;
  }
  // Another page process may start meanwhile (the browser keeps one in
  // reserve): only fewer than the page beat with counts.
  if (pageProcesses_ == 0 || !n || *n >= pageProcesses_) return std::nullopt;
  // With 3 learned and 2 left this returns 2. An equal or larger count, or one that failed, leaves
  // the decision to hangLimit.
  return *n;
}

// The checks run in order and the first that applies ends the watch; an empty result means carry
// on. The times passed in must not go backwards.
std::optional<WatchResult> WindowWatch::tick(MonoTime t) {
  if (wantedMonitor(app_) != monitor_) return WatchResult{true, "в кабинете выбран другой монитор"};
  auto [beat, bye] = app_.beatInfo();
  // After a sleep the last heartbeat is old through no fault of the page, so the mark restarts the
  // silence from this tick.
  if (t - prevTick_ > timings_.resumeGap) resumeMark_ = t;
  // A failed listing counts as "some may be left", so an unreadable process list never closes a
  // window. The calls stand last in their conditions because each one walks the process list.
  auto noProfileBrowsers = [&] {
    auto list = sys_.profileBrowsers(profile_);
    return list && list->empty();
  };
  if (shown_) {
    // A reload also says farewell, but the new page then beats again, which makes beat later than
    // bye and cancels this.
    if (bye > beat && t - bye > timings_.reloadGrace)
      return WatchResult{true, "окно показа закрыто"};
    MonoTime alive = std::max(resumeMark_, beat);
    // The launched process has ended and the page is silent: when no process
    // of the profile is left either, the window is gone, and waiting for the
    // heartbeat limit would only keep the screen empty.
    if (exited_ && t - alive > timings_.reloadGrace && noProfileBrowsers())
      return WatchResult{true, "окно показа закрыто"};
    if (t - alive > timings_.hangLimit) return WatchResult{true, "окно показа перестало отвечать"};
    if (auto left = pageProcessLost(t, beat, alive))
      return WatchResult{true, fmt::format("процесс страницы браузера завершился (процессов страниц "
                                           "{} вместо {})",
                                           *left, pageProcesses_)};
    fitWindow();
  } else if (beat > launch_) {
    // Only a beat later than the launch counts; an older one came from the page of an earlier
    // launch.
    shown_ = true;
    logf("окно показа работает (страница ответила через {})",
         formatDuration(tenths(beat - launch_)));
    fitWindow();
  } else {
    if (exited_ && t - launch_ > timings_.vanishLimit && noProfileBrowsers())
      return WatchResult{false, "браузер закрылся, не показав страницу"};
    // False marks the launch as failed, which runBrowser counts towards the longer pause.
    if (t - launch_ > timings_.showLimit)
      return WatchResult{false, "окно показа не появилось за минуту"};
  }
  prevTick_ = t;
  return std::nullopt;
}

WatchResult watchWindow(App& app, std::stop_token stop, MonoTime launch, EndedSignal& ended,
                        const std::string& profile, int64_t monitor, const BrowserSystem& sys,
                        const BrowserTimings& timings, LaunchPlace place, MemoryGuard* guard) {
  using Steady = std::chrono::steady_clock;
  WindowWatch watch(app, sys, timings, launch, profile, monitor, place);
  bool endedSeen = false;
  // Pacing uses the real steady clock, while the decisions get sys.now(), which a test may script.
  auto next = Steady::now() + timings.tick;
  for (;;) {
    // The signal stays raised for good, so waiting for it again after it was seen would return at
    // once and spin.
    bool raised = ended.waitUntil(stop, next, !endedSeen);
    // Tested before anything else, and answered with an empty reason, by which a stop differs from
    // a launch that ended.
    if (stop.stop_requested()) return {watch.shown(), ""};
    if (raised) {
      endedSeen = true;
      watch.ended(sys.now());
      continue;
    }
    auto now = Steady::now();
    if (now < next) continue;
    // Like a ticker: ticks missed while the machine slept are not made up.
    next += timings.tick;
    // With a 1 s tick due at second 10 and a wake-up at second 70, the next tick is set to 71, so
    // one tick runs instead of sixty.
    if (next <= now) next = now + timings.tick;
    if (auto result = watch.tick(sys.now())) return *result;
    // Reached only when the tick let the watch go on, so a window already found closed is not
    // measured.
    if (guard && sys.profileMemory && guard->due(now)) {
      // Stays empty when the system's memory cannot be read; the guard then judges without it.
      std::optional<os::SystemMemory> system;
      if (sys.systemMemory)
        if (auto m = sys.systemMemory()) system = *m;
      PointMoment point = pointMoment(app, sys.wallNow ? sys.wallNow() : Clock::now());
      MemoryVerdict v =
          guard->sample(now, sys.profileMemory(profile), system, point.time, point.rc.get());
      if (v.restart()) return {watch.shown(), v.reason};
    }
  }
}

// ---- processes of the profile ---------------------------------------------------

namespace {

// Calls visit(pid, command line) for every browser process whose command line
// names the profile; each command line is read once.
template <typename Visit>
Status visitProfileBrowsers(const std::string& profile, Visit&& visit) {
  auto list = os::listProcesses();
  if (!list) return list.error();
  std::string want = toLowerAscii(profile);
  for (const os::ProcessEntry& p : *list) {
    // The name is already in the list entry, so filtering by it first spares reading the command
    // line of every other process.
    if (!isBrowserProcessName(p.exeName)) continue;
    std::string cmd = os::processCommandLine(p.pid);
    if (!cmd.empty() && toLowerAscii(cmd).find(want) != std::string::npos) visit(p.pid, cmd);
  }
  return Status::success();
}

}  // namespace

Result<std::vector<int64_t>> profileBrowsers(const std::string& profile) {
  std::vector<int64_t> out;
  Status st = visitProfileBrowsers(profile, [&](int64_t pid, const std::string&) { out.push_back(pid); });
  if (!st) return st.error();
  return out;
}

Result<int> profilePageProcesses(const std::string& profile) {
  int n = 0;
  // The switch is matched in its exact letter case, as cmd arrives unlowered; only the profile
  // comparison folds case.
  Status st = visitProfileBrowsers(profile, [&](int64_t, const std::string& cmd) {
    if (cmd.find("--type=renderer") != std::string::npos) ++n;
  });
  if (!st) return st.error();
  return n;
}

Result<BrowserMemory> profileMemory(const std::string& profile) {
  auto list = profileBrowsers(profile);
  if (!list) return list.error();
  BrowserMemory m;
  for (int64_t pid : *list) {
    auto bytes = os::processMemory(pid);
    if (!bytes) continue;
    m.bytes += *bytes;
    // Counts just the processes whose bytes were added, so both figures describe the same set.
    ++m.processes;
  }
  return m;
}

void killProfileBrowsersPS(const std::string& profile, milliseconds limit) {
  os::stopProcessesByCommandLine(profile, limit);
}

// The 0 after the fallback means the number is unknown, so runBrowser then logs no leftovers and
// skips the pause after them.
int killProfileBrowsers(const std::string& profile, milliseconds fallbackLimit) {
  auto list = profileBrowsers(profile);
  if (!list) {
    killProfileBrowsersPS(profile, fallbackLimit);
    return 0;
  }
  for (int64_t pid : *list) os::terminateProcess(pid);
  return static_cast<int>(list->size());
}

Result<LaunchedBrowser> launchBrowser(const std::string& program,
                                      const std::vector<std::string>& args) {
  auto started = os::ChildProcess::start(program, args, kBrowserErrorTail);
  if (!started) return started.error();
  // The three functions share one child, and the waiter thread holds its own copy of waitExit, so
  // the object must live until the last copy is gone.
  auto child = std::make_shared<os::ChildProcess>(std::move(*started));
  return LaunchedBrowser{child->pid(), [child](milliseconds d) { return child->waitExit(d); },
                         [child] { child->killTree(); }, [child] { return child->errorTail(); }};
}

std::string browserOutputLine(std::string_view output) {
  // Cleaned before any cutting, since the search for a character start below relies on valid
  // UTF-8.
  std::string text = sanitizeUtf8(output);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    // "\r\n" counts as two breaks; the empty line between them is dropped with the other blank
    // ones.
    size_t end = rest.find_first_of("\r\n");
    std::string clean = oneLine(rest.substr(0, end));
    std::string_view line = trimSpace(clean);
    if (!line.empty()) lines.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::string joined;
  // With 5 lines this starts at index 2 and keeps the last three.
  size_t from = lines.size() > kBrowserOutputLines ? lines.size() - kBrowserOutputLines : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!joined.empty()) joined += " | ";
    joined += lines[i];
  }
  if (joined.size() <= kBrowserOutputBytes) return joined;
  // The end says most: keep it, starting on a whole character.
  size_t cut = joined.size() - kBrowserOutputBytes;
  while (cut < joined.size() && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) ++cut;
  // For 450 joined bytes the cut starts at 150; if that byte is the second half of a Cyrillic
  // letter it moves to 151, and 299 bytes remain.
  return "…" + joined.substr(cut);
}

BrowserSystem BrowserSystem::real(const BrowserTimings& timings) {
  BrowserSystem s;
  // The kp:: is needed where a member has the same name: inside this function the member would
  // hide the free function.
  s.findBrowser = [] { return kp::findBrowser(); };
  s.launch = launchBrowser;
  s.profileBrowsers = [](const std::string& p) { return kp::profileBrowsers(p); };
  s.profilePageProcesses = [](const std::string& p) { return kp::profilePageProcesses(p); };
  // Copies the limit alone, so the returned object does not depend on the timings argument staying
  // alive.
  s.killProfileBrowsers = [limit = timings.fallbackLimit](const std::string& p) {
    return kp::killProfileBrowsers(p, limit);
  };
  s.profileMemory = [](const std::string& p) { return kp::profileMemory(p); };
  s.systemMemory = [] { return os::systemMemory(); };
  s.listMonitors = [] { return kp::listMonitors(); };
  s.fitWindows = [](const std::vector<int64_t>& pids, const os::ScreenRect& r) {
    return os::fitProcessWindows(pids, r);
  };
  s.now = [] { return MonoClock::now(); };
  s.wallNow = [] { return Clock::now(); };
  s.sleep = [](std::stop_token stop, nanoseconds d) { return sleepCtx(stop, d); };
  return s;
}

// ---- the task ---------------------------------------------------------------------

std::string browserProfile(const std::string& dataDir) { return joinPath(dataDir, "browser"); }

void runBrowser(std::stop_token stop, App& app, const std::string& dataDir, const std::string& page,
                bool windowed, const Config& cfg) {
  BrowserTimings timings;
  runBrowser(stop, app, dataDir, page, windowed, cfg, BrowserSystem::real(timings), timings);
}

void runBrowser(std::stop_token stop, App& app, const std::string& dataDir, const std::string& page,
                bool windowed, const Config& cfg, const BrowserSystem& sys,
                const BrowserTimings& timings) {
  namespace fs = std::filesystem;
  const std::string profile = browserProfile(dataDir);
  {
    std::error_code ec;
    // True only when the folder was newly created, so the permissions of an existing one stay as
    // they are. Errors are not reported and the task goes on.
    if (fs::create_directories(fsPath(profile), ec))
      fs::permissions(fsPath(profile), fs::perms(0755), fs::perm_options::replace, ec);
  }
  // The closing step, on every way out.
  struct Closer {
    // Holds references, so the system and the profile string must outlive the closer; profile is
    // declared before it for that reason.
    const BrowserSystem& sys;
    const std::string& profile;
    ~Closer() {
      int n = sys.killProfileBrowsers(profile);
      if (n > 0) logf("окно показа закрыто (процессов браузера: {})", n);
    }
  } closer{sys, profile};

  // One guard serves all launches and is told of each new one through launched().
  MemoryGuard guard(memoryLimits(cfg.browserMemoryLimitMb), timings.memory,
                    std::chrono::steady_clock::now());
  bool notFoundLogged = false;
  int failures = 0;  // launches in a row whose page never answered
  while (!stop.stop_requested()) {
    // Looked up again on every round, so a browser installed meanwhile is found without a restart.
    std::string browser = cfg.browser.empty() ? sys.findBrowser() : cfg.browser;
    if (browser.empty()) {
      if (!notFoundLogged) {
        logLine(
            "не найден Microsoft Edge / Chrome / Яндекс Браузер — показывать нечем. Установите "
            "Edge "
            "или укажите путь в config.json (\"browser\")");
        notFoundLogged = true;
      }
      sys.sleep(stop, timings.noBrowserPause);
      continue;
    }
    // Must come before the launch: a Chromium browser started on a profile in use hands the page
    // to the running instance and exits, leaving the watch with the wrong process.
    int left = sys.killProfileBrowsers(profile);
    if (left > 0) {
      guardAction(app, fmt::format("закрыты оставшиеся процессы браузера с профилем плеера: {}", left));
      if (!sys.sleep(stop, timings.leftoverPause)) break;
    }
    markCleanExit(profile);
    Placement place = placeWindow(wantedMonitor(app), sys.listMonitors());
    std::vector<std::string> args = browserArgs(browser, profile, page, windowed, place.box);
    args.insert(args.end(), cfg.browserArgs.begin(), cfg.browserArgs.end());

    // Taken before the start, so that any beat of the new page is later than it.
    MonoTime launch = sys.now();
    auto launched = sys.launch(browser, args);
    if (!launched) {
      logf("не удалось запустить браузер {}: {}", browser, launched.error().message);
      sys.sleep(stop, timings.startFailedPause);
      continue;
    }
    logf("браузер запущен ({}, pid {})", pathUtf8(fsPath(browser).filename()), launched->pid);

    EndedSignal ended;
    // Waits in slices of 200 ms so that request_stop() is noticed soon. ended is captured by
    // reference and declared first, so it outlives the thread.
    std::jthread waiter([&ended, wait = launched->waitExit](std::stop_token w) {
      while (!w.stop_requested())
        if (wait(milliseconds(200))) {
          ended.raise();
          return;
        }
    });
    // A windowed window keeps its own size; a kiosk window stays on its monitor.
    LaunchPlace launchPlace{launched->pid, windowed ? std::nullopt : place.rect};
    guard.launched(std::chrono::steady_clock::now());
    WatchResult result = watchWindow(app, stop, launch, ended, profile, place.wanted, sys, timings,
                                     launchPlace, &guard);
    // A browser that never showed the page often said why on its way out.
    if (!result.shown && !result.reason.empty() && launched->errorOutput) {
      // Has to be read before launched->end(), which lets go of the process.
      std::string said = browserOutputLine(launched->errorOutput());
      if (!said.empty()) logf("вывод браузера: {}", said);
    }
    // Ending the process first lets the waiter's wait return; the stop request then covers the
    // case where it has not, and the join keeps ended valid until the thread is done.
    launched->end();
    waiter.request_stop();
    waiter.join();
    // Leaves before the failure count and the message, as a stopped watch has no reason to report.
    if (stop.stop_requested()) break;

    // With the default limit of 3, the first two unshown launches in a row are followed by 2 s,
    // the third and later ones by 20 s; a single shown page resets the count.
    failures = result.shown ? 0 : failures + 1;
    milliseconds pause =
        failures < timings.failuresForLongPause ? timings.reopenPause : timings.failedReopenPause;
    guardAction(app, fmt::format("{} — открываю заново через {}", result.reason, formatDuration(pause)));
    sys.sleep(stop, pause);
  }
}

}  // namespace kp
