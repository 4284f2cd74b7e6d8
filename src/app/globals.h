// Program-wide values, prepared once at process start and never changed.
#pragma once

#include <regex>
#include <string>

namespace kp {

struct Globals {
  std::string version;    // "1.3.0"
  std::string userAgent;  // "KovalendraPlayer-<platform>/1.3.0"
  std::regex hostNameFilter;
  std::regex edgeName;
  std::regex exitTypePattern;
  std::regex cleanExitPattern;
  std::regex versionPattern;
  std::regex extensionPattern;
};

// The one instance; built on first use (the process entry calls it first thing).
const Globals& globals();

// The version this program carries (build setting KP_VERSION). It sits in a
// marked slot of the executable, like the release key, so that a test can
// make a copy of the real program that carries another version.
std::string programVersion();

}  // namespace kp
