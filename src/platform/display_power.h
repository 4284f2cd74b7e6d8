// Switching the display itself off and on (its power, not a black picture).
// One implementation per system: display_power_posix.cpp (the X server's
// DPMS), display_power_win.cpp (SC_MONITORPOWER).
#pragma once

#include "base/error.h"

namespace kp::os {

// What the system says of the display's power.
enum class DisplayPower { on, off, unknown };

// Switches the display off (on = false) or on. While it is off the keep-awake
// request no longer holds the display on; switching on restores it. An error
// says why the system could not be asked (no display, no DPMS, …).
Status setDisplayPower(bool on);

// The display's power as the system records it: under X the server's DPMS
// level; Windows has no such reading (unknown).
DisplayPower displayPower();

}  // namespace kp::os
