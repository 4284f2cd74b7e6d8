#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/power.h"

namespace kp::os {
namespace {

std::atomic<bool> active{false};

// What the keep-awake thread should ask for. Never destroyed: the thread
// waits on it until the process ends.
struct Wanted {
  std::mutex mu;
  std::condition_variable changed;
  bool display = true;  // guarded by mu
};
Wanted& wanted() {
  static Wanted* w = new Wanted;
  return *w;
}

}  // namespace

void keepAwake() {
  // The request belongs to the calling thread, so that thread must live as
  // long as the process; it renews the request whenever the display's part
  // in it changes.
  std::thread([] {
    Wanted& w = wanted();
    std::unique_lock<std::mutex> lk(w.mu);
    for (;;) {
      bool display = w.display;
      EXECUTION_STATE flags =
          ES_CONTINUOUS | ES_SYSTEM_REQUIRED | (display ? ES_DISPLAY_REQUIRED : 0);
      if (SetThreadExecutionState(flags) != 0) active = true;
      w.changed.wait(lk, [&] { return w.display != display; });
    }
  }).detach();
}

void keepDisplayOn(bool on) {
  Wanted& w = wanted();
  std::lock_guard<std::mutex> lk(w.mu);
  w.display = on;
  w.changed.notify_all();
}

bool keepAwakeActive() { return active; }

void setDPIAware() {
  using Fn = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (fn) fn(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));  // PER_MONITOR_AWARE_V2
}

}  // namespace kp::os
