// Starting the player at the user's logon. Windows: the value "KovalendraPlayer"
// of HKCU\Software\Microsoft\Windows\CurrentVersion\Run, REG_SZ, the quoted
// path of the executable. Linux: a desktop entry
// $XDG_CONFIG_HOME/autostart/KovalendraPlayer.desktop (default ~/.config),
// written through a temporary file and a rename.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace kp::os {

// Writes the entry for the executable at exe (no arguments).
Status registerAutostart(const std::string& exe);

// Removes the entry; a missing entry is no error.
Status unregisterAutostart();

// What the entry holds now: the registry value's text, or the whole desktop
// entry file; nullopt when there is none.
std::optional<std::string> readAutostart();

// Where the entry lives, for messages and tests: the registry path or the file.
std::string autostartLocation();

}  // namespace kp::os
