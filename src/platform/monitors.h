// The display monitors and the version of the operating system, as the system
// reports them. One implementation per system: monitors_posix.cpp (XRandR),
// monitors_win.cpp (user32/shcore/ntdll). Numbering, sorting and texts are
// portable and live in remote/monitors.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp::os {

// One monitor in physical pixels. On Windows the coordinates are those of
// the virtual screen, whose origin is the primary monitor's top-left corner
// (a monitor left of it has a negative x). Under X they are those of the root
// window, never negative, the coordinates the window manager places windows in.
struct DisplayMonitor {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  int dpi = 96;  // effective horizontal DPI; 96 when the system cannot tell
  bool primary = false;
};

// The monitors in the system's own order; empty when there is no display.
// Safe to call from several threads; each call asks the system afresh.
std::vector<DisplayMonitor> enumerateMonitors();

struct SystemVersion {
  // Windows: major, minor and build number as RtlGetVersion gives them.
  std::optional<std::array<uint32_t, 3>> windows;
  // Other systems: the finished line for reports.
  std::string line;
};

// What the running system says about its version; both members empty when it
// cannot be read.
SystemVersion systemVersion();

#if !defined(_WIN32)
// The PRETTY_NAME of an os-release text (quotes and backslash escapes
// removed); "Linux" when the text has none, as os-release defines.
std::string osReleasePrettyName(std::string_view text);
#endif

}  // namespace kp::os
