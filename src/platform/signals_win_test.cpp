#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace kp::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;

  std::function<void()> callback(std::function<void()> then = {}) {
    return [this, then] {
      {
        std::lock_guard lock(mu);
        ++count;
      }
      cv.notify_all();
      if (then) then();
    };
  }
  bool waitFor(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return count >= n; });
  }
  int get() {
    std::lock_guard lock(mu);
    return count;
  }
};

// The top-level windows of this process, as the system sees them when it
// broadcasts the end of a session. The system makes some of its own (IME).
std::vector<HWND> topLevelWindows() {
  std::vector<HWND> out;
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid == GetCurrentProcessId()) reinterpret_cast<std::vector<HWND>*>(lp)->push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The top-level windows that appeared since `before`.
std::vector<HWND> newWindows(const std::vector<HWND>& before) {
  std::vector<HWND> out;
  for (HWND h : topLevelWindows())
    if (std::find(before.begin(), before.end(), h) == before.end()) out.push_back(h);
  return out;
}

// Wine without an X display has no window driver; the tests need one (Xvfb,
// or wine's null graphics driver).
bool canMakeWindows() {
  HWND h = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  if (!h) return false;
  DestroyWindow(h);
  return true;
}

// What the system does at log-off: ask every window whether the session
// may end, then tell each of them the outcome.
void endSession(const std::vector<HWND>& windows, bool ending) {
  for (HWND h : windows) EXPECT_EQ(SendMessageW(h, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  for (HWND h : windows) SendMessageW(h, WM_ENDSESSION, ending ? TRUE : FALSE, ENDSESSION_LOGOFF);
}

TEST(StopSignals, EndOfSessionCallsBackAndHoldsUntilTheOwnerHasStopped) {
  if (!canMakeWindows()) GTEST_SKIP() << "no window driver (wine without a display)";
  auto before = topLevelWindows();
  Calls calls;
  std::unique_ptr<StopSignals> watcher;
  std::atomic<bool> released{false};
  std::thread owner;
  // The owner stops in its own time once asked to; destroying the watcher
  // lets the session end.
  auto w = StopSignals::start(calls.callback([&] {
    owner = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      released = true;
      watcher.reset();
    });
  }));
  ASSERT_TRUE(w) << w.error().message;
  watcher = std::move(*w);

  auto windows = newWindows(before);
  ASSERT_FALSE(windows.empty());

  auto t0 = Clock::now();
  endSession(windows, true);
  auto held = Clock::now() - t0;
  EXPECT_TRUE(released.load());
  EXPECT_GE(held, 250ms);
  EXPECT_LT(held, 5s);
  owner.join();
  EXPECT_EQ(calls.get(), 1);
  EXPECT_TRUE(newWindows(before).empty());
}

TEST(StopSignals, EndOfSessionHoldIsLimited) {
  if (!canMakeWindows()) GTEST_SKIP() << "no window driver (wine without a display)";
  auto before = topLevelWindows();
  Calls calls;
  auto w = StopSignals::start(calls.callback(), {.endSessionWait = 400ms});
  ASSERT_TRUE(w);
  auto windows = newWindows(before);
  ASSERT_FALSE(windows.empty());

  // A cancelled end of session is no stop request.
  endSession(windows, false);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.get(), 0);

  auto t0 = Clock::now();
  endSession(windows, true);
  auto held = Clock::now() - t0;
  EXPECT_EQ(calls.get(), 1);
  EXPECT_GE(held, 350ms);
  EXPECT_LT(held, 3s);
}

TEST(StopSignals, CloseRequestCallsBackOnceAndOneWatcherAtATime) {
  if (!canMakeWindows()) GTEST_SKIP() << "no window driver (wine without a display)";
  auto before = topLevelWindows();
  Calls calls;
  auto w = StopSignals::start(calls.callback());
  ASSERT_TRUE(w);
  EXPECT_FALSE(StopSignals::start([] {}));
  raiseStopForTest();
  ASSERT_TRUE(calls.waitFor(1));
  raiseStopForTest();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.get(), 1);
  // The window stays until the watcher goes.
  EXPECT_FALSE(newWindows(before).empty());
  w->reset();
  EXPECT_TRUE(newWindows(before).empty());

  Calls again;
  auto w2 = StopSignals::start(again.callback());
  ASSERT_TRUE(w2);
  raiseStopForTest();
  EXPECT_TRUE(again.waitFor(1));
}

}  // namespace
}  // namespace kp::os
