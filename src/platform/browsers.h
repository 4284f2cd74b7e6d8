// Where the installed browsers are. One implementation per system:
// browsers_posix.cpp (PATH), browsers_win.cpp (known folders and App Paths).
#pragma once

#include <string>
#include <vector>

namespace kp::os {

// The paths where a browser may be installed, in the order of preference
// (Edge, Chrome, Yandex Browser). The environment is read at each call; a
// candidate whose base is unknown (an environment variable that is not set
// or empty, no App Paths entry, a command not on PATH) is left out.
std::vector<std::string> browserCandidates();

// The path that the Windows App Paths registration gives for an executable
// name (HKEY_LOCAL_MACHINE, then HKEY_CURRENT_USER; REG_SZ and REG_EXPAND_SZ
// values only, the latter unexpanded); empty when there is none and on
// systems without such a registry.
std::string appPath(const std::string& exeName);

}  // namespace kp::os
