// The browser task with Debian's chromium on real X servers, in this
// process: the page served by the local server, a browser that stops
// answering, and a window that moves when another monitor is wanted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "display/window.h"
#include "localserver/server.h"
#include "platform/log.h"
#include "remote/remote_config.h"
#include "testing/chromium_posix.h"
#include "testing/testutil.h"
#include "testing/x_server_posix.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kp {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::XServer;

// The log records while it lives; waits for a record to appear.
class LogWatch {
 public:
  LogWatch() {
    log::setObserver([this](std::string_view rec) {
      std::string_view s = rec.substr(std::min<size_t>(20, rec.size()));
      if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
      {
        std::lock_guard lock(mu_);
        lines_.push_back({Steady::now(), std::string(s)});
      }
      cv_.notify_all();
    });
  }
  ~LogWatch() { log::setObserver(nullptr); }
  // The time of the n-th record (from 1) that starts with the text, waiting
  // up to the limit; nullopt when it does not come.
  std::optional<Steady::time_point> wait(const std::string& prefix, int n,
                                         std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Steady::time_point> at;
    cv_.wait_for(lock, limit, [&] {
      int seen = 0;
      for (const auto& [t, line] : lines_)
        if (line.starts_with(prefix) && ++seen == n) {
          at = t;
          return true;
        }
      return false;
    });
    return at;
  }
  std::string text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l.second + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Steady::time_point, std::string>> lines_;
};

// Whether the process runs (a zombie waiting to be reaped does not).
bool running(int64_t pid) {
  std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Rect& r) {
  return o << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
}

// The shown top-level windows of the browser with that profile (chromium
// puts the profile folder into its window class).
std::vector<Rect> browserWindows(const std::string& display, const std::string& profile) {
  std::vector<Rect> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XClassHint hint{};
      if (!XGetClassHint(d, kids[i], &hint)) continue;
      bool ours = hint.res_name && std::string(hint.res_name).find(profile) != std::string::npos;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      XWindowAttributes a;
      if (ours && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable)
        out.push_back({a.x, a.y, a.width, a.height});
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(d);
  return out;
}

// Waits up to the limit for the browser's one window to have the rectangle;
// the window as it was last seen.
std::optional<Rect> waitWindow(const std::string& display, const std::string& profile,
                               const Rect& want, std::chrono::milliseconds limit) {
  auto end = Steady::now() + limit;
  std::optional<Rect> now;
  do {
    auto w = browserWindows(display, profile);
    now = w.size() == 1 ? std::optional<Rect>(w[0]) : std::nullopt;
    if (now == want) break;
    std::this_thread::sleep_for(100ms);
  } while (Steady::now() < end);
  return now;
}

// One worker's worth of the real thing in this process: the App, the local
// server on its port and the browser task with shortened limits.
class BrowserTask {
 public:
  BrowserTask(const std::string& display, BrowserTimings timings)
      : env_("DISPLAY", display), timings_(timings) {
    cfg_.browser = testing::chromiumPath();
    cfg_.browserArgs = testing::chromiumTestArgs();
    app_ = newApp(data_.str(), cfg_);
    auto lis = listenLoopback(testing::windowTestPort());
    if (!lis) {
      ADD_FAILURE() << lis.error().message;
      return;
    }
    listener_ = std::move(*lis);
    server_ = std::thread([this] { serve(*app_, *listener_); });
    page_ = "http://127.0.0.1:" + std::to_string(listener_->port()) + "/";
    task_ = std::thread([this] {
      runBrowser(stop_.get_token(), *app_, data_.str(), page_, false, cfg_,
                 BrowserSystem::real(timings_), timings_);
    });
  }
  ~BrowserTask() { stop(); }
  // Stops the task; how long it took to close the window.
  Steady::duration stop() {
    auto t0 = Steady::now();
    stop_.request_stop();
    if (task_.joinable()) task_.join();
    auto took = Steady::now() - t0;
    if (listener_) listener_->close();
    if (server_.joinable()) server_.join();
    return took;
  }
  App& app() { return *app_; }
  std::string profile() const { return joinPath(data_.str(), "browser"); }

 private:
  testing::EnvGuard env_;
  BrowserTimings timings_;
  kp::testing::TempDir data_;
  Config cfg_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Listener> listener_;
  std::string page_;
  std::stop_source stop_;
  std::thread server_;
  std::thread task_;
};

// CPU time of this process so far.
std::chrono::microseconds cpuUsed() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto tv = [](timeval t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return tv(u.ru_utime) + tv(u.ru_stime);
}

// Browsers that cannot start or end at once, with real processes: the task
// logs them and waits, without spinning.
TEST(BrowserTaskProcesses, MissingAndQuittingBrowsers) {
  struct Case {
    std::string browser;
    std::string line;  // the line each attempt ends with
  } cases[] = {
      {"/nonexistent/kp-browser",
       "не удалось запустить браузер /nonexistent/kp-browser: start /nonexistent/kp-browser: No "
       "such file or directory"},
      {"/bin/true", "браузер закрылся, не показав страницу — открываю заново через "},
  };
  for (const Case& c : cases) {
    kp::testing::TempDir data;
    Config cfg;
    cfg.browser = c.browser;
    App app;
    app.dataDir = data.str();
    BrowserTimings timings;
    timings.vanishLimit = 300ms;
    timings.reopenPause = 400ms;
    timings.failedReopenPause = 1500ms;
    LogWatch log;
    std::stop_source stop;
    auto cpu0 = cpuUsed();
    auto t0 = Steady::now();
    std::thread task([&] {
      runBrowser(stop.get_token(), app, data.str(), "http://127.0.0.1:9/", false, cfg,
                 BrowserSystem::real(timings), timings);
    });
    std::this_thread::sleep_for(6s);
    stop.request_stop();
    task.join();
    double cpu =
        std::chrono::duration<double>(cpuUsed() - cpu0).count() / seconds(Steady::now() - t0);
    std::string text = log.text();
    int attempts = 0;
    for (size_t at = text.find(c.line); at != std::string::npos; at = text.find(c.line, at + 1))
      ++attempts;
    if (c.browser == "/bin/true") {
      // 1.3 s per failed launch (tick, limit, pause), the pause growing to
      // 1.5 s after the third: 2, 2 and 20 s in the program.
      EXPECT_GE(attempts, 3) << text;
      EXPECT_LE(attempts, 5) << text;
      EXPECT_NE(text.find("браузер закрылся, не показав страницу — открываю заново через 400ms\n"
                          "браузер запущен (true, pid "),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("браузер закрылся, не показав страницу — открываю заново через 1.5s"),
                std::string::npos)
          << text;
    } else {
      // One attempt: the next comes 15 s later.
      EXPECT_EQ(attempts, 1) << text;
    }
    // Waiting costs nearly nothing; starting and scanning again and again
    // (every 1.4 s here, every 20 s in the program) a little more.
    EXPECT_LT(cpu, c.browser == "/bin/true" ? 0.05 : 0.01) << c.browser;
    std::printf("[ metrics  ] %s: %d attempts in 6s, CPU %.2f%%\n", c.browser.c_str(), attempts,
                cpu * 100);
  }
}

#define SKIP_WITHOUT_CHROMIUM() \
  if (testing::chromiumPath().empty()) GTEST_SKIP() << "chromium is not installed"

TEST(BrowserWindowX, HungBrowserIsNoticedAndReopened) {
  SKIP_WITHOUT_CHROMIUM();
  auto xStarted = XServer::xvfb(1280, 720);
  ASSERT_TRUE(xStarted) << xStarted.error().message;
  auto x = std::move(*xStarted);
  LogWatch log;
  BrowserTimings timings;
  timings.hangLimit = 6s;
  BrowserTask task(x->display(), timings);

  auto shown = log.wait("окно показа работает (страница ответила через ", 1, 60s);
  ASSERT_TRUE(shown) << log.text();
  auto pids = profileBrowsers(task.profile());
  ASSERT_TRUE(pids.ok());
  ASSERT_FALSE(pids->empty());
  // One window, where the browser put it: no position on a single monitor.
  EXPECT_EQ(browserWindows(x->display(), task.profile()).size(), 1u);

  // Every process of the profile stops: no more heartbeats.
  auto stopped = Steady::now();
  for (int64_t pid : *pids) ::kill(static_cast<pid_t>(pid), SIGSTOP);
  auto hung = log.wait("окно показа перестало отвечать — открываю заново через 2s", 1, 30s);
  ASSERT_TRUE(hung) << log.text();
  double noticed = seconds(*hung - stopped);
  // The page polls every 2 s: its last heartbeat came shortly before the stop.
  EXPECT_GT(noticed, 2.0);
  EXPECT_LT(noticed, 9.0);
  auto again = log.wait("окно показа работает (страница ответила через ", 2, 60s);
  ASSERT_TRUE(again) << log.text();
  for (int64_t pid : *pids) EXPECT_FALSE(running(pid)) << pid;
  std::printf(
      "[ metrics  ] hang noticed %.1fs after the stop (limit 6s), shown again %.1fs later\n",
      noticed, seconds(*again - *hung));

  auto took = task.stop();
  EXPECT_LT(took, 5s);
  auto left = profileBrowsers(task.profile());
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

TEST(BrowserWindowX, WindowMovesToTheWantedMonitor) {
  SKIP_WITHOUT_CHROMIUM();
  if (getuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root";
  auto xStarted = XServer::xorgDummy();
  ASSERT_TRUE(xStarted) << xStarted.error().message;
  auto x = std::move(*xStarted);
  auto r = x->run({"xrandr", "--addmode", "DUMMY1", "1280x1024"});
  r = x->run({"xrandr", "--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--primary",
              "--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0"});
  ASSERT_EQ(r.first, 0) << r.second;
  r = x->run({"xrandr", "--query"});
  ASSERT_EQ(r.first, 0) << r.second;

  LogWatch log;
  BrowserTask task(x->display(), BrowserTimings{});
  // No monitor wanted: the window covers the primary one, with no window
  // manager to make it full screen.
  ASSERT_TRUE(log.wait("окно показа работает", 1, 60s)) << log.text();
  EXPECT_NE(log.text().find("окно показа — на мониторе 0 (1920×1080 от 0,0, масштаб 100%)"),
            std::string::npos);
  // Chromium itself stops a pixel short of the monitor's width and height;
  // the next tick of the watch gives it the rest.
  EXPECT_EQ(waitWindow(x->display(), task.profile(), {0, 0, 1920, 1080}, 3s),
            (Rect{0, 0, 1920, 1080}));

  auto changed = Steady::now();
  ASSERT_TRUE(setRemote(task.app(), R"({"area":{"x":0,"y":0,"w":1280,"h":1024,"monitor":2}})", 0));
  auto closed = log.wait("в кабинете выбран другой монитор — открываю заново через 2s", 1, 10s);
  ASSERT_TRUE(closed) << log.text();
  EXPECT_LT(*closed - changed, 3s);  // at the next tick
  ASSERT_TRUE(log.wait("окно показа — на мониторе 2 (1280×1024 от 1920,0, масштаб 100%)", 1, 10s))
      << log.text();
  auto shown = log.wait("окно показа работает", 2, 60s);
  ASSERT_TRUE(shown) << log.text();
  EXPECT_EQ(waitWindow(x->display(), task.profile(), {1920, 0, 1280, 1024}, 3s),
            (Rect{1920, 0, 1280, 1024}));
  std::printf("[ metrics  ] monitor change: closed after %.1fs, shown on monitor 2 after %.1fs\n",
              seconds(*closed - changed), seconds(*shown - changed));
  EXPECT_LT(task.stop(), 5s);
}

// The monitors change under a shown window, with no window manager: the
// window covers its monitor again within 10 s each time, and the browser is
// never opened again for it.
TEST(BrowserWindowX, WindowFollowsDisplayChanges) {
  SKIP_WITHOUT_CHROMIUM();
  if (getuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root";
  auto xStarted = XServer::xorgDummy();
  ASSERT_TRUE(xStarted) << xStarted.error().message;
  auto x = std::move(*xStarted);
  for (const char* out : {"DUMMY0", "DUMMY1"}) x->run({"xrandr", "--addmode", out, "1280x1024"});
  auto r = x->run({"xrandr", "--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0",
                   "--primary", "--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0"});
  ASSERT_EQ(r.first, 0) << r.second;

  LogWatch log;
  BrowserTask task(x->display(), BrowserTimings{});
  ASSERT_TRUE(log.wait("окно показа работает", 1, 60s)) << log.text();
  EXPECT_EQ(waitWindow(x->display(), task.profile(), {0, 0, 1920, 1080}, 3s),
            (Rect{0, 0, 1920, 1080}));

  struct Change {
    const char* what;
    std::vector<std::string> xrandr;
    Rect want;
  } changes[] = {
      {"resolution of the monitor in use",
       {"--output", "DUMMY0", "--mode", "1280x1024"},
       {0, 0, 1280, 1024}},
      {"primary swapped", {"--output", "DUMMY1", "--primary"}, {1920, 0, 1280, 1024}},
      {"monitor in use switched off", {"--output", "DUMMY1", "--off"}, {0, 0, 1280, 1024}},
      {"and on again",
       {"--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0", "--primary"},
       {1920, 0, 1280, 1024}},
      {"back to the start",
       {"--output", "DUMMY0", "--mode", "1920x1080", "--primary"},
       {0, 0, 1920, 1080}},
  };
  for (const Change& c : changes) {
    std::vector<std::string> argv{"xrandr"};
    argv.insert(argv.end(), c.xrandr.begin(), c.xrandr.end());
    r = x->run(argv);
    ASSERT_EQ(r.first, 0) << c.what << ": " << r.second;
    auto changed = Steady::now();
    auto now = waitWindow(x->display(), task.profile(), c.want, 10s);
    EXPECT_EQ(now, c.want) << c.what << "\n" << x->run({"xrandr", "--query"}).second;
    std::printf("[ metrics  ] %s: window on its monitor after %.1fs\n", c.what,
                seconds(Steady::now() - changed));
  }
  EXPECT_FALSE(log.wait("браузер запущен", 2, 0ms)) << log.text();
  EXPECT_NE(log.text().find("монитор окна показа изменился — окно поставлено на 1280×1024 от 0,0"),
            std::string::npos)
      << log.text();
  EXPECT_LT(task.stop(), 5s);
}

}  // namespace
}  // namespace kp
