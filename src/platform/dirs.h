// Per-user folders that differ by system.
#pragma once

#include <optional>
#include <string>

namespace kp::os {

// The system's own per-user data folder used when neither LOCALAPPDATA nor
// AppData is set: on Linux $XDG_DATA_HOME, else $HOME/.local/share; on
// Windows nothing (those two variables are the system's own).
std::optional<std::string> userDataHome();

// The per-user configuration folder: on Linux $XDG_CONFIG_HOME, else
// $HOME/.config; on Windows %AppData%.
std::optional<std::string> userConfigHome();

}  // namespace kp::os
