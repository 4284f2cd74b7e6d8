// The browser task: keeps the display window open on the wanted monitor,
// watches the page's heartbeat, and reopens the window when it is closed,
// hangs, never comes up or should move; on its way out it closes the window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "base/error.h"
#include "display/browser.h"
#include "display/memory_guard.h"
#include "platform/process_windows.h"
#include "remote/monitors.h"

namespace kp {

// The browser task's timings. Tests shorten them; the program uses these.
struct BrowserTimings {
  std::chrono::milliseconds tick{1000};           // the watch's pace
  std::chrono::milliseconds resumeGap{10000};     // a longer gap between ticks: the machine slept
  std::chrono::milliseconds leftoverPause{1000};  // after killing leftovers before a launch
  std::chrono::milliseconds startFailedPause{15000};   // after a failed process start
  std::chrono::milliseconds noBrowserPause{30000};     // while no browser is found
  std::chrono::milliseconds reopenPause{2000};         // before opening again
  std::chrono::milliseconds failedReopenPause{20000};  // ... once launches keep failing
  int failuresForLongPause = 3;                        // unshown launches in a row for that
  std::chrono::milliseconds reloadGrace{3000};         // a farewell older than this: closed
  std::chrono::milliseconds hangLimit{30000};          // no heartbeat this long: not answering
  // No heartbeat this long and fewer page processes than while it beat: the
  // page's process is gone (killed for want of memory, crashed), and the
  // browser shows its error page instead of the picture.
  std::chrono::milliseconds pageLossLimit{5000};
  std::chrono::milliseconds vanishLimit{5000};         // launched process gone, nothing shown
  std::chrono::milliseconds showLimit{60000};          // page never answered
  std::chrono::milliseconds fallbackLimit{30000};      // the process-list fallback's run
  MemoryGuardTimings memory;                           // the browser's memory guard
};

// A started browser process as the task sees it.
struct LaunchedBrowser {
  int64_t pid = 0;
  // Waits up to the duration for the process to end; true once it has.
  std::function<bool(std::chrono::milliseconds)> waitExit;
  // Ends the process and its descendants while it still runs, then lets go.
  std::function<void()> end;
  // The last of what it wrote to its error stream (a few KB); may be empty.
  std::function<std::string()> errorOutput;
};

// What the task asks of the system. The defaults are the real thing; tests
// put in scripted ones.
struct BrowserSystem {
  std::function<std::string()> findBrowser;
  std::function<Result<LaunchedBrowser>(const std::string&, const std::vector<std::string>&)>
      launch;
  std::function<Result<std::vector<int64_t>>(const std::string&)> profileBrowsers;
  // How many of them render pages; may be empty, then only the heartbeat
  // limit tells a lost page.
  std::function<Result<int>(const std::string&)> profilePageProcesses;
  std::function<int(const std::string&)> killProfileBrowsers;
  std::function<Result<BrowserMemory>(const std::string&)> profileMemory;
  std::function<Result<os::SystemMemory>()> systemMemory;
  std::function<std::vector<Monitor>()> listMonitors;
  // Puts the shown windows of the processes onto the rectangle (physical
  // pixels); may be empty, then windows stay where the browser put them.
  std::function<Result<os::FitResult>(const std::vector<int64_t>&, const os::ScreenRect&)>
      fitWindows;
  std::function<MonoTime()> now;
  // The computer's clock, for the point's time (the memory guard's moment).
  std::function<TimePoint()> wallNow;
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> sleep;

  static BrowserSystem real(const BrowserTimings& timings = {});
};

// Where the window goes: the monitor number that was wanted (0 for none); the
// monitor's box in the browser's coordinates and its rectangle in physical
// pixels, both none when there is no monitor to place it on.
struct Placement {
  int64_t wanted = 0;
  std::optional<WindowBox> box;
  std::optional<os::ScreenRect> rect;
};

// The rectangle of the monitor that the number chooses; none without monitors.
std::optional<os::ScreenRect> monitorRect(int64_t wanted, const std::vector<Monitor>& monitors);

// Chooses the monitor, gives the window all of it, and logs the choice.
Placement placeWindow(int64_t wanted, const std::vector<Monitor>& monitors);

// How one launch ended: whether the page was shown, and the reason (empty
// when the stop token ended the watch).
struct WatchResult {
  bool shown = false;
  std::string reason;
};

// The raised-once signal that the launched process has ended.
class EndedSignal {
 public:
  void raise();
  bool raised();
  // Waits until the signal is raised (only with untilRaised), the deadline
  // passes or the token is cancelled; true when the wait ended by the signal.
  bool waitUntil(std::stop_token stop, MonoTime deadline, bool untilRaised = true);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
};

// The launched process and the rectangle its window was opened on; a watch
// with a rectangle keeps the shown window on the monitor as it changes.
struct LaunchPlace {
  int64_t pid = 0;
  std::optional<os::ScreenRect> rect;
};

// The decisions of one watch, one tick or ended signal at a time, on the
// times given (a scripted clock in tests).
class WindowWatch {
 public:
  WindowWatch(App& app, const BrowserSystem& sys, const BrowserTimings& timings, MonoTime launch,
              std::string profile, int64_t monitor, LaunchPlace place = {});
  // The launched process has ended.
  void ended(MonoTime now);
  // A tick at time t; the launch's outcome when the watch ends here.
  std::optional<WatchResult> tick(MonoTime t);
  bool shown() const { return shown_; }

 private:
  // Puts the shown window onto the monitor it belongs on, as that monitor is
  // now: after a change of resolution, of the primary monitor, or of the
  // monitors attached, and where nothing made the window full screen.
  void fitWindow();
  // Counts the page processes at every tick; once the page has been silent
  // for the limit, how many are left when fewer than it beat with.
  std::optional<int> pageProcessLost(MonoTime t, MonoTime beat, MonoTime alive);

  App& app_;
  const BrowserSystem& sys_;
  const BrowserTimings& timings_;
  MonoTime launch_;
  std::string profile_;
  int64_t monitor_;
  LaunchPlace place_;
  bool shown_ = false;
  bool exited_ = false;
  MonoTime prevTick_;
  MonoTime resumeMark_{};
  bool fitLogged_ = false;      // the window was put back on this rectangle (logged once)
  bool fitFailLogged_ = false;  // the last attempt failed (logged once)
  struct PageCount {
    MonoTime at;
    int n = 0;
  };
  std::optional<PageCount> counted_;  // at the last tick
  int pageProcesses_ = 0;             // the page beat after this count (0: none yet)
};

// Watches one launch until it ends or the token is cancelled; with a memory
// guard, also ends it when the guard asks for a restart.
WatchResult watchWindow(App& app, std::stop_token stop, MonoTime launch, EndedSignal& ended,
                        const std::string& profile, int64_t monitor, const BrowserSystem& sys,
                        const BrowserTimings& timings, LaunchPlace place = {},
                        MemoryGuard* guard = nullptr);

// The browser profile folder of the data folder; every process of the
// player's browser carries it in its command line.
std::string browserProfile(const std::string& dataDir);

// Runs the browser task until the token is cancelled and the window is
// closed again.
void runBrowser(std::stop_token stop, App& app, const std::string& dataDir, const std::string& page,
                bool windowed, const Config& cfg);
void runBrowser(std::stop_token stop, App& app, const std::string& dataDir, const std::string& page,
                bool windowed, const Config& cfg, const BrowserSystem& sys,
                const BrowserTimings& timings);

// The running browser processes whose command line holds the profile folder
// (letter case aside), or an error when the process list cannot be taken.
Result<std::vector<int64_t>> profileBrowsers(const std::string& profile);

// How many of those render pages (Chromium's "--type=renderer" processes).
Result<int> profilePageProcesses(const std::string& profile);

// The memory of the profile's browser processes together (a process that
// ends while it is read is left out), or an error when the process list
// cannot be taken.
Result<BrowserMemory> profileMemory(const std::string& profile);

// Ends the profile's browser processes and returns how many there were; when
// the list cannot be taken, runs the fallback and returns 0.
int killProfileBrowsers(const std::string& profile,
                        std::chrono::milliseconds fallbackLimit = std::chrono::seconds(30));

// The fallback of killProfileBrowsers: stops every process whose command line
// holds the profile folder, by other means than the process list (Windows:
// PowerShell, killed after the limit; elsewhere nothing).
void killProfileBrowsersPS(const std::string& profile, std::chrono::milliseconds limit);

// Starts the browser for real, keeping the last few KB of its error stream.
Result<LaunchedBrowser> launchBrowser(const std::string& program,
                                      const std::vector<std::string>& args);

// The last lines of a browser's error output as one log line: control
// characters cleaned, empty lines left out, clipped at the front.
std::string browserOutputLine(std::string_view output);

}  // namespace kp
