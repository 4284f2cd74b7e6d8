// The shown top-level windows of given processes, and putting them onto a
// rectangle of the screen. One implementation per system:
// process_windows_posix.cpp (X11, windows marked with _NET_WM_PID),
// process_windows_win.cpp (user32, windows by their owning process).
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace kp::os {

// A rectangle of the screen in physical pixels, in the coordinates of
// DisplayMonitor (monitors.h).
struct ScreenRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const ScreenRect&) const = default;
};

// What fitProcessWindows found and did.
struct FitResult {
  int found = 0;  // shown top-level windows of the processes
  int moved = 0;  // of those, the ones that did not cover the rectangle exactly
};

// Moves and sizes every shown top-level window of the processes that does not
// already cover the rectangle exactly onto it. An error when the display
// cannot be reached; processes without windows are no error (found is 0).
Result<FitResult> fitProcessWindows(const std::vector<int64_t>& pids, const ScreenRect& rect);

}  // namespace kp::os
