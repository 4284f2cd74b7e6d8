#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/power.h"

namespace kp::os {
namespace {

std::atomic<bool> active{false};

}  // namespace

void keepAwake() {
  // The request belongs to the calling thread, so that thread must live as
  // long as the process.
  std::thread([] {
    if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED) != 0)
      active = true;
    for (;;) Sleep(INFINITE);
  }).detach();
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
