// The state document that the player page polls.
#pragma once

#include <string>
#include <string_view>

namespace kp {

struct App;

// "/media/" followed by the cached file's name escaped as one path segment:
// letters, digits and -_.~$&+:=@ stay, every other byte becomes %XX.
std::string mediaSrc(std::string_view local);

// Records the page's heartbeat and returns the state document (compact JSON
// and a line feed), taken from one short hold of the App lock.
std::string handleState(App& app);

}  // namespace kp
