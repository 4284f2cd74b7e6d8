// The computer's monitors: enumeration, the fixed numbering (primary first,
// then left to right, top to bottom), the choice by number, the one-line
// description for reports, and the operating system's version line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kp {

struct App;

// One display monitor, in physical pixels.
struct Monitor {
  int X = 0;     // left edge (Windows: negative for a monitor left of the primary one)
  int Y = 0;     // top edge
  int W = 0;     // width
  int H = 0;     // height
  int DPI = 96;  // effective horizontal DPI; 96 when the system cannot tell
  bool Primary = false;

  // The display scale in percent, rounded to the nearest percent
  // (96 gives 100, 120 gives 125, 144 gives 150); 100 when DPI is 0 or less.
  int scalePct() const;

  bool operator==(const Monitor&) const = default;
};

// The monitors, numbered: sorted as sortMonitors does. Empty when the system
// reports none. Enumerations run one at a time under a lock of their own; do
// not hold App::mu while calling. Nothing is cached.
std::vector<Monitor> listMonitors();

// Sorts stably: primary monitors first, then by X, then by Y; monitors equal
// in all three keep their order.
void sortMonitors(std::vector<Monitor>& list);

// The monitor with number n (counted from 1) of a sorted list; the first
// monitor when n is outside 1..size; nullopt when the list is empty.
std::optional<Monitor> monitorByNumber(const std::vector<Monitor>& list, int64_t n);

// The monitor number the remote settings' area asks for (2 or more), or 0
// for no preference (the first, primary monitor). Takes app.mu.
int64_t wantedMonitor(App& app);

// "1: 1920×1080 основной 100%; 2: 1280×1024 +1920+0 125%"; empty for no monitors.
std::string describeMonitors(const std::vector<Monitor>& list);

// The operating system's version line for reports: "Windows 11 (10.0.22631)"
// on Windows, "<PRETTY_NAME> (<kernel release>)" on Linux; empty when it
// cannot be read.
std::string windowsVersion();

// The Windows naming rule: "Windows 11" for 10.x with build 22000 or later,
// "Windows" before version 10, "Windows 10" otherwise, followed by
// " (major.minor.build)".
std::string windowsVersionName(uint32_t major, uint32_t minor, uint32_t build);

}  // namespace kp
