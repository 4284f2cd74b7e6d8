// The state document that the player page polls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kp {

struct App;
struct Monitor;

// "/media/" followed by the cached file's name escaped as one path segment:
// letters, digits and -_.~$&+:=@ stay, every other byte becomes %XX.
std::string mediaSrc(std::string_view local);

// The line that describes the monitor an LED area refers to ("1920×1080,
// масштаб 125%"): monitor number n counted from 1, the first monitor when n is
// outside the list, empty when there is none.
std::string areaMonitorLine(const std::vector<Monitor>& monitors, int64_t n);

// Records the page's heartbeat and returns the state document (compact JSON
// and a line feed), taken from one short hold of the App lock.
std::string handleState(App& app);

}  // namespace kp
