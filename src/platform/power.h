// Keeping the machine and the display awake, and per-monitor DPI awareness.
// One implementation per system: power_posix.cpp, power_win.cpp.
#pragma once

namespace kp::os {

// Starts the keep-awake thread and returns at once. For the rest of the
// process's life neither the machine nor the display goes to sleep: on Windows
// through SetThreadExecutionState; under X the screen saver and the DPMS
// blanking are suspended for as long as the process holds its connection
// (nothing is done without a display). The suspension ends with the process.
void keepAwake();

// Whether the keep-awake request holds the display on (the default) or only
// the machine, while the display is meant to be off. Under X nothing changes:
// the screen saver's suspension does not stand in the way of a display that
// is switched off on purpose.
void keepDisplayOn(bool on);

// True once the keep-awake thread has made its request to the system.
bool keepAwakeActive();

// Declares the process aware of per-monitor display scaling, so that monitor
// geometry is in physical pixels (Windows 10 1703 and later; nothing elsewhere).
void setDPIAware();

}  // namespace kp::os
