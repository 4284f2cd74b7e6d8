// Display power on Windows: SC_MONITORPOWER posted to the top-level windows
// (posted, so that a window that hangs cannot hold the caller). Switching on
// also sends a mouse movement of zero and resets the display idle timer,
// since some systems wake the display only on input.
#include <windows.h>

#include "platform/display_power.h"
#include "platform/power.h"
#include "platform/wide_win.h"

namespace kp::os {

Status setDisplayPower(bool on) {
  // The keep-awake request would turn the display straight back on.
  if (!on) keepDisplayOn(false);
  LPARAM level = on ? -1 : 2;
  if (!PostMessageW(HWND_BROADCAST, WM_SYSCOMMAND, SC_MONITORPOWER, level)) {
    DWORD code = GetLastError();
    if (!on) keepDisplayOn(true);
    return Error{"SC_MONITORPOWER: " + winErrorText(code)};
  }
  if (on) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = MOUSEEVENTF_MOVE;
    SendInput(1, &in, sizeof(in));
    SetThreadExecutionState(ES_DISPLAY_REQUIRED);
    keepDisplayOn(true);
  }
  return {};
}

DisplayPower displayPower() { return DisplayPower::unknown; }

}  // namespace kp::os
