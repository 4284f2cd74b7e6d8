// The browser task's decisions on a scripted clock and with scripted
// processes: launch outcomes, pauses, placement and the closing step.
#include "display/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>

#include "base/fs.h"
#include "platform/log.h"
#include "platform/names.h"
#include "remote/remote_config.h"
#include "testing/testutil.h"
#include "testing/log_capture.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The records logged while it lives, without their time stamps.
using testing::LogCapture;

MonoTime at(std::chrono::milliseconds d) { return MonoTime{} + 1000h + d; }

// A watch on a scripted clock: the test sets the heartbeat times and the
// processes of the profile, and calls ticks itself.
struct ScriptedWatch {
  App app;
  BrowserSystem sys;
  BrowserTimings timings;
  Result<std::vector<int64_t>> profile = std::vector<int64_t>{};
  int listCalls = 0;
  MonoTime launch = at(0ms);
  std::optional<WindowWatch> watch;

  explicit ScriptedWatch(int64_t monitor = 0) {
    sys.profileBrowsers = [this](const std::string& p) {
      EXPECT_EQ(p, "/data/browser");
      ++listCalls;
      return profile;
    };
    sys.now = [this] { return launch; };
    watch.emplace(app, sys, timings, launch, "/data/browser", monitor);
  }
  void beat(std::chrono::milliseconds t) {
    std::lock_guard lock(app.mu);
    app.lastBeat = at(t);
  }
  void bye(std::chrono::milliseconds t) {
    std::lock_guard lock(app.mu);
    app.lastBye = at(t);
  }
  // Ticks every second from `from` to `to`; the first outcome, if any.
  std::optional<WatchResult> ticks(std::chrono::milliseconds from, std::chrono::milliseconds to) {
    for (auto t = from; t <= to; t += 1s)
      if (auto r = watch->tick(at(t))) return r;
    return std::nullopt;
  }
};

bool same(const std::optional<WatchResult>& r, bool shown, const std::string& reason) {
  return r && r->shown == shown && r->reason == reason;
}

TEST(WindowWatch, HandedOverWindowIsNotClosed) {
  LogCapture log;
  ScriptedWatch w;
  // The launched process ends at once; another process of the profile holds
  // the window.
  w.profile = std::vector<int64_t>{4242};
  w.watch->ended(at(300ms));
  EXPECT_TRUE(
      log.has("процесс браузера, запущенный плеером, завершился через 300ms; процессов "
              "браузера с профилем плеера: 1"));
  EXPECT_FALSE(w.ticks(1s, 20s));
  w.beat(20500ms);
  EXPECT_FALSE(w.ticks(21s, 21s));
  EXPECT_TRUE(w.watch->shown());
  EXPECT_TRUE(log.has("окно показа работает (страница ответила через 20.5s)"));
  // Heartbeats keep it open.
  for (auto t = 22s; t < 80s; t += 2s) {
    w.beat(t);
    ASSERT_FALSE(w.ticks(t, t + 1s)) << t.count();
  }
}

TEST(WindowWatch, VanishedBrowserAndPageNeverShown) {
  {
    // The launched process is gone and nothing of the profile is left: a
    // failed launch, but not before 5 seconds.
    LogCapture log;
    ScriptedWatch w;
    w.watch->ended(at(1250ms));
    EXPECT_TRUE(
        log.has("процесс браузера, запущенный плеером, завершился через 1.3s; процессов "
                "браузера с профилем плеера: 0"));
    EXPECT_FALSE(w.ticks(1s, 5s));
    EXPECT_TRUE(same(w.ticks(6s, 6s), false, "браузер закрылся, не показав страницу"));
  }
  {
    // The process list cannot be taken: logged as -1, never taken for "gone";
    // the minute runs out instead.
    LogCapture log;
    ScriptedWatch w;
    w.profile = Error{"no list"};
    w.watch->ended(at(2s));
    EXPECT_TRUE(
        log.has("процесс браузера, запущенный плеером, завершился через 2s; процессов "
                "браузера с профилем плеера: -1"));
    EXPECT_FALSE(w.ticks(1s, 60s));
    EXPECT_TRUE(same(w.ticks(61s, 61s), false, "окно показа не появилось за минуту"));
  }
  {
    // Still running: the list is not even looked at, and the minute decides.
    ScriptedWatch w;
    EXPECT_FALSE(w.ticks(1s, 60s));
    EXPECT_EQ(w.listCalls, 0);
    EXPECT_TRUE(same(w.ticks(61s, 61s), false, "окно показа не появилось за минуту"));
  }
  {
    // A heartbeat from before the launch does not count.
    ScriptedWatch w;
    w.beat(-1s);
    EXPECT_FALSE(w.ticks(1s, 60s));
    EXPECT_FALSE(w.watch->shown());
  }
}

TEST(WindowWatch, FarewellReloadAndHang) {
  {
    // A reload: farewell, then a heartbeat within 3 seconds.
    ScriptedWatch w;
    w.beat(2s);
    EXPECT_FALSE(w.ticks(3s, 3s));
    w.bye(4s);
    EXPECT_FALSE(w.ticks(5s, 7s));
    w.beat(7s);
    for (auto t = 8s; t < 30s; t += 2s) {
      w.beat(t);
      ASSERT_FALSE(w.ticks(t, t + 1s));
    }
  }
  {
    // A farewell not followed by a heartbeat: closed once it is more than 3
    // seconds old.
    ScriptedWatch w;
    w.beat(2s);
    w.bye(4500ms);
    EXPECT_FALSE(w.ticks(3s, 7s));
    EXPECT_TRUE(same(w.ticks(8s, 8s), true, "окно показа закрыто"));
  }
  {
    // Heartbeats stop: not answering after more than 30 seconds.
    ScriptedWatch w;
    w.beat(3s);
    EXPECT_FALSE(w.ticks(4s, 33s));
    EXPECT_TRUE(same(w.ticks(34s, 34s), true, "окно показа перестало отвечать"));
  }
}

TEST(WindowWatch, ResumeAfterSleepGivesThirtySeconds) {
  ScriptedWatch w;
  w.beat(2s);
  EXPECT_FALSE(w.ticks(3s, 10s));
  // The machine sleeps for an hour: the first late tick sets the mark.
  auto wake = 3610s;
  EXPECT_FALSE(w.ticks(wake, wake + 30s));
  EXPECT_TRUE(same(w.ticks(wake + 31s, wake + 31s), true, "окно показа перестало отвечать"));

  // A heartbeat after waking keeps it open.
  ScriptedWatch v;
  v.beat(2s);
  EXPECT_FALSE(v.ticks(3s, 10s));
  EXPECT_FALSE(v.ticks(wake, wake + 20s));
  v.beat(wake + 20s);
  EXPECT_FALSE(v.ticks(wake + 21s, wake + 45s));
  // A gap of exactly 10 seconds is not a sleep.
  ScriptedWatch u;
  u.beat(1s);
  EXPECT_FALSE(u.ticks(2s, 2s));
  EXPECT_FALSE(u.ticks(12s, 31s));
  EXPECT_TRUE(same(u.ticks(32s, 32s), true, "окно показа перестало отвечать"));
}

TEST(WindowWatch, ShownWindowWhoseBrowserIsGone) {
  ScriptedWatch w;
  w.beat(2s);
  EXPECT_FALSE(w.ticks(3s, 3s));
  // The launched process ends while others of the profile still live.
  w.profile = std::vector<int64_t>{77};
  w.watch->ended(at(3500ms));
  w.beat(4s);
  EXPECT_FALSE(w.ticks(4s, 12s));
  // Then the last one goes: closed once the page has been silent a moment,
  // without waiting for the heartbeat limit.
  w.profile = std::vector<int64_t>{};
  w.beat(13s);
  EXPECT_FALSE(w.ticks(13s, 16s));
  EXPECT_TRUE(same(w.ticks(17s, 17s), true, "окно показа закрыто"));
}

// A page process killed (for want of memory, or crashed): the browser lives
// on with its error page and the heartbeat stops. One page process fewer
// than while the page beat closes the window 5 seconds into the silence;
// anything else waits for the heartbeat limit.
TEST(WindowWatch, LostPageProcessIsNotWaitedFor) {
  struct Case {
    const char* what;
    std::vector<std::optional<int>> counts;  // page processes, one per second from 1 s
    std::optional<std::chrono::seconds> closedAt;  // the loss noticed; else the hang limit (51 s)
  };
  const std::optional<int> fail;  // the process list cannot be taken
  auto counts = [](std::initializer_list<std::pair<int, std::optional<int>>> from) {
    std::vector<std::optional<int>> v(60);  // from each given second on, that count
    for (auto [sec, n] : from) std::fill(v.begin() + sec, v.end(), n);
    return v;
  };
  const Case cases[] = {
      {"one of three gone as the page falls silent", counts({{0, 3}, {21, 2}}), 26s},
      {"gone later in the silence", counts({{0, 3}, {40, 2}}), 40s},
      {"the same count in the silence: a page that hangs", counts({{0, 3}}), std::nullopt},
      {"one gone while the page beat, none in the silence", counts({{0, 3}, {10, 2}}), std::nullopt},
      {"one gone after the last heartbeat, before the silence shows", counts({{0, 3}, {20, 2}}), 26s},
      {"never counted", counts({{0, fail}}), std::nullopt},
      {"the list fails in the silence", counts({{0, 3}, {21, fail}}), std::nullopt},
      {"one more in the silence (a reserve started)", counts({{0, 2}, {21, 3}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedWatch w;
    int now = 0;
    int calls = 0;
    w.sys.profilePageProcesses = [&](const std::string& p) -> Result<int> {
      EXPECT_EQ(p, "/data/browser");
      ++calls;
      if (!c.counts[now]) return Error{"no list"};
      return *c.counts[now];
    };
    std::optional<WatchResult> r;
    std::chrono::seconds closed{0};
    for (now = 1; now < 60 && !r; ++now) {
      if (now <= 20) w.beat(std::chrono::seconds(now));
      r = w.watch->tick(at(std::chrono::seconds(now)));
      closed = std::chrono::seconds(now);
    }
    ASSERT_TRUE(r.has_value());
    if (c.closedAt) {
      EXPECT_EQ(closed, *c.closedAt);
      EXPECT_EQ(r->reason, "процесс страницы браузера завершился (процессов страниц 2 вместо 3)");
    } else {
      EXPECT_EQ(closed, 51s);
      EXPECT_EQ(r->reason, "окно показа перестало отвечать");
    }
    EXPECT_GT(calls, 0);
  }
}

TEST(WindowWatch, WantedMonitorChanged) {
  ScriptedWatch w(2);
  // Launched for monitor 2; the settings still ask for it.
  w.app.remote = parseRemote(R"({"area":{"x":0,"y":0,"w":100,"h":100,"monitor":2}})");
  EXPECT_FALSE(w.ticks(1s, 3s));
  // Area on monitor 1: no particular monitor any more. Counts as shown even
  // though the page never answered.
  w.app.remote = parseRemote(R"({"area":{"x":0,"y":0,"w":100,"h":100,"monitor":1}})");
  EXPECT_TRUE(same(w.ticks(4s, 4s), true, "в кабинете выбран другой монитор"));
}

// The shown window follows its monitor: a new resolution, the monitor switched
// off (the window goes to the first one) and on again, a new primary. Only
// windows that were moved are logged, once per rectangle.
TEST(WindowWatch, WindowFollowsItsMonitor) {
  using os::ScreenRect;
  const Monitor a{0, 0, 1920, 1080, 96, true};
  const Monitor b{1920, 0, 1280, 1024, 96, false};
  const Monitor aLow{0, 0, 1280, 720, 96, true};
  struct Step {
    std::vector<Monitor> monitors;
    int moved;                        // what the system answers; -1: an error
    std::optional<ScreenRect> asked;  // the rectangle asked for; none: no call
    std::string logged;               // empty: nothing
  };
  struct Case {
    const char* name;
    int64_t monitor;
    std::vector<Step> steps;
  } cases[] = {
      {"resolution",
       0,
       {{{a, b}, 0, ScreenRect{0, 0, 1920, 1080}, ""},
        {{aLow, b},
         1,
         ScreenRect{0, 0, 1280, 720},
         "монитор окна показа изменился — окно поставлено на 1280×720 от 0,0"},
        {{aLow, b}, 0, ScreenRect{0, 0, 1280, 720}, ""}}},
      {"off and on",
       2,
       {{{a, b}, 0, ScreenRect{1920, 0, 1280, 1024}, ""},
        {{a},
         1,
         ScreenRect{0, 0, 1920, 1080},
         "монитор окна показа изменился — окно поставлено на 1920×1080 от 0,0"},
        {{}, 0, std::nullopt, ""},
        {{a, b},
         1,
         ScreenRect{1920, 0, 1280, 1024},
         "монитор окна показа изменился — окно поставлено на 1280×1024 от 1920,0"}}},
      {"primary swapped",
       0,
       {{{a, b}, 0, ScreenRect{0, 0, 1920, 1080}, ""},
        {{Monitor{1920, 0, 1280, 1024, 96, true}, Monitor{0, 0, 1920, 1080, 96, false}},
         1,
         ScreenRect{1920, 0, 1280, 1024},
         "монитор окна показа изменился — окно поставлено на 1280×1024 от 1920,0"}}},
      {"never full screen",
       0,
       {{{a},
         1,
         ScreenRect{0, 0, 1920, 1080},
         "окно показа не закрывало монитор — поставлено на 1920×1080 от 0,0"},
        {{a}, 1, ScreenRect{0, 0, 1920, 1080}, ""}}},
      {"no display",
       0,
       {{{a}, -1, ScreenRect{0, 0, 1920, 1080}, "окно показа не переставить: нет связи с X"},
        {{a}, -1, ScreenRect{0, 0, 1920, 1080}, ""},
        {{a}, 0, ScreenRect{0, 0, 1920, 1080}, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWatch w(c.monitor);
    if (c.monitor > 1)
      w.app.remote = parseRemote(R"({"area":{"x":0,"y":0,"w":100,"h":100,"monitor":2}})");
    const Step* step = nullptr;
    std::optional<ScreenRect> asked;
    std::vector<int64_t> askedPids;
    w.sys.listMonitors = [&] { return step->monitors; };
    w.sys.fitWindows = [&](const std::vector<int64_t>& pids,
                           const ScreenRect& r) -> Result<os::FitResult> {
      asked = r;
      askedPids = pids;
      if (step->moved < 0) return Error{"нет связи с X"};
      return os::FitResult{1, step->moved};
    };
    auto first = monitorRect(c.monitor, c.steps[0].monitors);
    w.watch.emplace(w.app, w.sys, w.timings, w.launch, "/data/browser", c.monitor,
                    LaunchPlace{777, first});
    auto t = 1s;
    for (const Step& s : c.steps) {
      step = &s;
      asked.reset();
      w.beat(t - 500ms);
      LogCapture log;
      ASSERT_FALSE(w.ticks(t, t));
      EXPECT_EQ(asked, s.asked);
      if (asked) {
        EXPECT_EQ(askedPids, std::vector<int64_t>{777});
      }
      std::vector<std::string> lines;
      for (const std::string& l : log.lines())
        if (!l.starts_with("окно показа работает")) lines.push_back(l);
      EXPECT_EQ(lines,
                s.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.logged});
      t += 1s;
    }
  }
}

TEST(PlaceWindow, MonitorAndBox) {
  const Monitor primary{0, 0, 1920, 1080, 96, true};
  const Monitor right4k{1920, 0, 3840, 2160, 144, false};
  const Monitor left{-1280, 0, 1280, 1024, 120, false};
  struct Case {
    int64_t wanted;
    std::vector<Monitor> monitors;
    std::optional<WindowBox> box;
    std::string logged;  // empty: nothing
  } cases[] = {
      {0, {}, std::nullopt, ""},
      {2, {}, std::nullopt, ""},
      // One monitor: the window gets it whole too, for a desktop without a
      // window manager that would make a kiosk window full screen.
      {0,
       {primary},
       WindowBox{0, 0, 1920, 1080},
       "окно показа — на мониторе 0 (1920×1080 от 0,0, масштаб 100%)"},
      {0,
       {primary, right4k},
       WindowBox{0, 0, 1920, 1080},
       "окно показа — на мониторе 0 (1920×1080 от 0,0, масштаб 100%)"},
      // The browser counts in pixels of the scaled desktop.
      {2,
       {primary, right4k},
       WindowBox{1280, 0, 2560, 1440},
       "окно показа — на мониторе 2 (3840×2160 от 1920,0, масштаб 150%)"},
      // Above the count: the first monitor, the log names the wanted number.
      {3,
       {primary, right4k},
       WindowBox{0, 0, 1920, 1080},
       "окно показа — на мониторе 3 (1920×1080 от 0,0, масштаб 100%)"},
      {2,
       {primary},
       WindowBox{0, 0, 1920, 1080},
       "окно показа — на мониторе 2 (1920×1080 от 0,0, масштаб 100%)"},
      // Left of the primary: negative coordinates truncate toward zero.
      {2,
       {primary, left},
       WindowBox{-1024, 0, 1024, 819},
       "окно показа — на мониторе 2 (1280×1024 от -1280,0, масштаб 125%)"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Placement p = placeWindow(c.wanted, c.monitors);
    EXPECT_EQ(p.wanted, c.wanted);
    EXPECT_EQ(p.box, c.box) << c.logged;
    // The rectangle to keep the window on is the monitor's, in physical pixels.
    EXPECT_EQ(p.rect.has_value(), c.box.has_value());
    auto lines = log.lines();
    if (c.logged.empty())
      EXPECT_TRUE(lines.empty());
    else
      EXPECT_EQ(lines, std::vector<std::string>{c.logged});
  }
}

// runBrowser with scripted processes on a fast clock: every pause is
// recorded instead of slept.
struct ScriptedTask {
  TempDir data;
  App app;
  Config cfg;
  BrowserTimings timings;
  BrowserSystem sys;
  std::stop_source stopper;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> pauses;
  std::vector<std::vector<std::string>> launches;
  std::vector<int> killsAnswer;  // what killProfileBrowsers answers, in turn (then 0)
  int kills = 0;
  // What each launch does: true, the page answers (then says farewell);
  // false, it never does. Launches past the script stop the task.
  std::deque<bool> script;
  std::vector<Monitor> monitors;

  ScriptedTask() {
    app.dataDir = data.str();
    timings.tick = 2ms;
    timings.showLimit = 30ms;
    timings.vanishLimit = 10ms;
    timings.reloadGrace = 5ms;
    sys.findBrowser = [] { return std::string("/opt/browser/chrome"); };
    sys.listMonitors = [this] { return monitors; };
    sys.now = [] { return MonoClock::now(); };
    sys.sleep = [this](std::stop_token stop, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      pauses.push_back(d);
      return !stop.stop_requested();
    };
    sys.profileBrowsers = [](const std::string&) { return std::vector<int64_t>{}; };
    sys.killProfileBrowsers = [this](const std::string& profile) {
      EXPECT_EQ(profile, joinPath(data.str(), "browser"));
      std::lock_guard lock(mu);
      ++kills;
      if (killsAnswer.empty()) return 0;
      int n = killsAnswer.front();
      killsAnswer.erase(killsAnswer.begin());
      return n;
    };
    sys.launch = [this](const std::string& program,
                        const std::vector<std::string>& args) -> Result<LaunchedBrowser> {
      bool answers;
      {
        std::lock_guard lock(mu);
        launches.push_back(args);
        EXPECT_EQ(program, "/opt/browser/chrome");
        if (script.empty()) {
          stopper.request_stop();
          answers = false;
        } else {
          answers = script.front();
          script.pop_front();
        }
      }
      if (answers) {
        std::this_thread::sleep_for(1ms);
        app.beat();
        std::this_thread::sleep_for(1ms);
        app.bye();
      }
      return LaunchedBrowser{int64_t(100 + launches.size()),
                             [](std::chrono::milliseconds d) {
                               std::this_thread::sleep_for(std::min(d, 2ms));
                               return false;
                             },
                             [] {},
                             {}};
    };
  }
  void run() {
    runBrowser(stopper.get_token(), app, data.str(), "http://127.0.0.1:1/", false, cfg, sys,
               timings);
  }
};

TEST(RunBrowser, PausesGrowAfterThreeUnshownLaunches) {
  LogCapture log;
  ScriptedTask t;
  t.script = {false, false, false, false, true, false};
  t.run();
  std::vector<std::chrono::nanoseconds> want = {2s, 2s, 20s, 20s, 2s, 2s};
  EXPECT_EQ(t.pauses, want);
  EXPECT_EQ(t.launches.size(), 7u);
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "окно показа не появилось за минуту — открываю заново через 20s"),
            2);
  EXPECT_TRUE(log.has("окно показа закрыто — открываю заново через 2s"));
  EXPECT_TRUE(log.has("браузер запущен (chrome, pid 101)"));
}

TEST(RunBrowser, ArgumentsLeftoversAndClosingStep) {
  LogCapture log;
  ScriptedTask t;
  t.cfg.browserArgs = {"--extra-one", "--extra two"};
  t.monitors = {{0, 0, 1920, 1080, 96, true}, {1920, 0, 1920, 1080, 96, false}};
  {
    std::lock_guard lock(t.app.mu);
    t.app.remote = parseRemote(R"({"area":{"x":0,"y":0,"w":100,"h":100,"monitor":2}})");
  }
  t.killsAnswer = {3, 0, 2};  // leftovers before launches 1 and 2; 2 at the close
  t.script = {true};
  t.run();
  ASSERT_EQ(t.launches.size(), 2u);
  std::string profile = joinPath(t.data.str(), "browser");
  EXPECT_TRUE(std::filesystem::is_directory(t.data.path() / "browser"));
  auto want = browserArgs("/opt/browser/chrome", profile, "http://127.0.0.1:1/", false,
                          WindowBox{1920, 0, 1920, 1080});
  want.push_back("--extra-one");
  want.push_back("--extra two");
  EXPECT_EQ(t.launches[0], want);
  auto lines = log.lines();
  std::vector<std::string> expected = {
      "закрыты оставшиеся процессы браузера с профилем плеера: 3",
      "окно показа — на мониторе 2 (1920×1080 от 1920,0, масштаб 100%)",
      "браузер запущен (chrome, pid 101)",
      "окно показа закрыто — открываю заново через 2s",
      "окно показа — на мониторе 2 (1920×1080 от 1920,0, масштаб 100%)",
      "браузер запущен (chrome, pid 102)",
      "окно показа закрыто (процессов браузера: 2)",
  };
  // The heartbeat line carries a measured time.
  lines.erase(
      std::remove_if(lines.begin(), lines.end(),
                     [](const std::string& l) { return l.starts_with("окно показа работает"); }),
      lines.end());
  EXPECT_EQ(lines, expected);
  // The 1 s pause after the leftovers, one reopen pause.
  EXPECT_EQ(t.pauses, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

TEST(RunBrowser, NoBrowserAndFailedStarts) {
  LogCapture log;
  ScriptedTask t;
  int searches = 0;
  t.sys.findBrowser = [&] {
    return ++searches < 4 ? std::string() : std::string("/opt/browser/chrome");
  };
  int attempts = 0;
  auto real = t.sys.launch;
  t.sys.launch = [&](const std::string& p,
                     const std::vector<std::string>& a) -> Result<LaunchedBrowser> {
    if (++attempts <= 2) return Error{"no such file"};
    return real(p, a);
  };
  t.script = {false, false};
  t.run();
  // Not found three times: one message, three 30 s pauses; two failed starts
  // with 15 s each, which do not count as unshown launches.
  EXPECT_EQ(t.pauses, (std::vector<std::chrono::nanoseconds>{30s, 30s, 30s, 15s, 15s, 2s, 2s}));
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "не найден Microsoft Edge / Chrome / Яндекс Браузер — показывать нечем. "
                       "Установите Edge или укажите путь в config.json (\"browser\")"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "не удалось запустить браузер /opt/browser/chrome: no such file"),
            2);

  // A configured browser is used as it is, without a search.
  ScriptedTask c;
  c.cfg.browser = "/opt/browser/chrome";
  c.sys.findBrowser = [] {
    ADD_FAILURE() << "searched";
    return std::string();
  };
  c.run();
  EXPECT_EQ(c.launches.size(), 1u);
}

TEST(BrowserOutputLine, LastLinesCleanedAndClipped) {
  std::string longLine;
  for (int i = 0; i < 400; ++i) longLine += "ж";
  struct Case {
    std::string output, want;
  } cases[] = {
      {"", ""},
      {"\n \r\n\t\n", ""},
      {"one\r\ntwo\n\nthree\n", "one | two | three"},
      {"1\n2\n3\n4\n5", "3 | 4 | 5"},
      {"tab\there\x1b[0m\x07\n\xff end", "tab here [0m | \xEF\xBF\xBD end"},
      // Only the end is kept, from a whole character on.
      {"first\n" + longLine, "…" + longLine.substr(longLine.size() - 300)},
      {longLine + "x", "…" + longLine.substr(longLine.size() - 298) + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(browserOutputLine(c.output), c.want) << c.output;
}

// A browser that ends without showing the page leaves the last lines of its
// error stream in the log, before the reason; what it wrote a few KB earlier
// is not kept.
TEST(RunBrowser, BrowserEndingWithoutThePageLeavesItsLastLines) {
  LogCapture log;
  ScriptedTask t;
  t.timings.tick = 20ms;
  t.timings.vanishLimit = 200ms;
  t.timings.showLimit = 30s;
  t.cfg.browser = testing::childExe();
  t.cfg.browserArgs = {
      "--say=" + std::string(6000, 'x'),
      "--say=Fontconfig error: No writable cache directories",
      "--say=",
      "--say=[1:1:0101/000000.1:ERROR:zygote_host_impl_linux.cc(127)] Running as root without "
      "--no-sandbox is not supported.\tSee https://crbug.com/638180.",
      "--say=\x1b[0m",
      "--say=bye",
  };
  t.sys.launch = launchBrowser;
  t.sys.sleep = [&](std::stop_token, std::chrono::nanoseconds) {
    t.stopper.request_stop();
    return false;
  };
  t.run();
  auto lines = log.lines();
  auto said = std::find(
      lines.begin(), lines.end(),
      "вывод браузера: [1:1:0101/000000.1:ERROR:zygote_host_impl_linux.cc(127)] Running as root "
      "without --no-sandbox is not supported. See https://crbug.com/638180. | [0m | bye");
  auto reason = std::find(lines.begin(), lines.end(),
                          "браузер закрылся, не показав страницу — открываю заново через 2s");
  ASSERT_NE(said, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(reason - said, 1);
}

TEST(RunBrowser, StopDuringTheWatchEndsTheLaunch) {
  ScriptedTask t;
  t.timings.showLimit = 1h;
  bool ended = false;
  t.sys.launch = [&](const std::string&,
                     const std::vector<std::string>&) -> Result<LaunchedBrowser> {
    return LaunchedBrowser{7,
                           [](std::chrono::milliseconds d) {
                             std::this_thread::sleep_for(d);
                             return false;
                           },
                           [&] { ended = true; },
                           {}};
  };
  std::thread task([&] { t.run(); });
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  t.stopper.request_stop();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(t.pauses.empty());
  EXPECT_EQ(t.kills, 2);  // before the launch and the closing step
}

// A stand-in browser whose memory grows past the configured limit: at night
// it is restarted, and the log says why; in the day it is left alone until
// the night, and the log says that once.
TEST(RunBrowser, MemoryGuardRestartsAGrowingBrowserAtNight) {
  TempDir bin;
  // Under a browser's name, so that the process list counts it as one.
  std::string browser = bin.file(std::string(names::kBrowserProcessNames[0]));
  std::filesystem::copy_file(fsPath(testing::childExe()), fsPath(browser));
  std::filesystem::permissions(fsPath(browser), std::filesystem::perms::owner_all);
  const std::string memory = "память браузера ";
  struct Case {
    std::chrono::minutes pointTime;  // after midnight UTC
    bool restart;
  } cases[] = {{3h + 30min, true}, {14h, false}};
  for (const auto& c : cases) {
    LogCapture log;
    ScriptedTask t;
    t.app.zone = "UTC";
    t.cfg.browser = browser;
    t.cfg.browserMemoryLimitMb = 48;
    t.cfg.browserArgs = {"--grow=16"};
    t.timings.tick = 20ms;
    t.timings.showLimit = 1h;
    t.timings.hangLimit = 1h;
    t.timings.memory.sample = 100ms;
    t.timings.memory.report = 300ms;
    t.sys.profileBrowsers = [](const std::string& p) { return profileBrowsers(p); };
    t.sys.profileMemory = [](const std::string& p) { return profileMemory(p); };
    t.sys.systemMemory = [] { return os::systemMemory(); };
    // The computer's clock reads the case's time today; the page beats on
    // the monotonic one.
    auto now = Clock::now();
    auto shift = std::chrono::floor<std::chrono::days>(now) + c.pointTime - now;
    t.sys.wallNow = [shift] { return Clock::now() + shift; };
    std::atomic<bool> beating{true};
    std::thread page([&] {
      while (beating) {
        {
          std::lock_guard lock(t.app.mu);
          t.app.lastBeat = t.sys.now();
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    int64_t launched = 0;
    t.sys.launch = [&](const std::string& program, const std::vector<std::string>& args) {
      auto b = launchBrowser(program, args);
      if (b) launched = b->pid;
      return b;
    };
    // The first reopening ends the task.
    t.sys.sleep = [&](std::stop_token, std::chrono::nanoseconds d) {
      std::lock_guard lock(t.mu);
      t.pauses.push_back(d);
      t.stopper.request_stop();
      return false;
    };
    std::thread task([&] { t.run(); });
    // Until the restart (the task stops itself at its pause), or past the
    // limit and a few samples more; at most 20 s either way.
    auto over = [&] {
      for (const auto& l : log.lines())
        if (l.find("больше предела 48 МБ") != std::string::npos) return true;
      return false;
    };
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !t.stopper.stop_requested() && !over() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    t.stopper.request_stop();
    task.join();
    beating = false;
    page.join();

    auto lines = log.lines();
    auto starts = [](const std::string& l, const std::string& p) { return l.rfind(p, 0) == 0; };
    auto ends = [](const std::string& l, const std::string& e) {
      return l.size() >= e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0;
    };
    int restarts = 0, waits = 0, hourly = 0;
    for (const auto& l : lines) {
      if (starts(l, memory) &&
          ends(l,
               " МБ больше предела 48 МБ, ночное время (03:00–05:00) — открываю заново через 2s"))
        ++restarts;
      if (starts(l, memory) &&
          ends(l,
               " МБ больше предела 48 МБ — браузер будет перезапущен ночью, между 03:00 и 05:00"))
        ++waits;
      if (starts(l, "память браузера: ") && ends(l, ", процессов: 1 (предел 48 МБ)")) ++hourly;
    }
    EXPECT_EQ(restarts, c.restart ? 1 : 0) << ::testing::PrintToString(lines);
    EXPECT_EQ(waits, c.restart ? 0 : 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(t.pauses.size(), c.restart ? 1u : 0u);
    if (!c.restart) {
      EXPECT_GE(hourly, 1) << ::testing::PrintToString(lines);
    }
    // The stand-in is gone either way: ended with its launch, or by the
    // task's closing step.
    ASSERT_NE(launched, 0);
    Result<std::vector<int64_t>> left = std::vector<int64_t>{};
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      left = profileBrowsers(browserProfile(t.data.str()));
      if (left && left->empty()) break;
    }
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty());
  }
}

}  // namespace
}  // namespace kp
