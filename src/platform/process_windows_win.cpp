// Windows of processes through user32: the visible, unowned top-level windows
// whose owning process is one of the given ones, moved with SetWindowPos. The
// worker is per-monitor DPI aware, so the rectangle is in physical pixels.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/process_windows.h"

namespace kp::os {
namespace {

struct Scan {
  const std::vector<int64_t>* pids;
  std::vector<HWND> windows;
};

BOOL CALLBACK addWindow(HWND w, LPARAM user) {
  auto* scan = reinterpret_cast<Scan*>(user);
  if (!IsWindowVisible(w) || GetWindow(w, GW_OWNER) != nullptr) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (std::find(scan->pids->begin(), scan->pids->end(), static_cast<int64_t>(pid)) !=
      scan->pids->end())
    scan->windows.push_back(w);
  return TRUE;
}

}  // namespace

Result<FitResult> fitProcessWindows(const std::vector<int64_t>& pids, const ScreenRect& rect) {
  Scan scan{&pids, {}};
  if (!EnumWindows(addWindow, reinterpret_cast<LPARAM>(&scan)))
    return Error{"не удалось перечислить окна: код " + std::to_string(GetLastError())};
  FitResult out;
  for (HWND w : scan.windows) {
    RECT r{};
    if (!GetWindowRect(w, &r)) continue;
    ++out.found;
    if (ScreenRect{r.left, r.top, r.right - r.left, r.bottom - r.top} == rect) continue;
    if (SetWindowPos(w, nullptr, rect.x, rect.y, rect.w, rect.h,
                     SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER))
      ++out.moved;
  }
  return out;
}

}  // namespace kp::os
