// The browser that shows the player page: finding it, its command line, and
// the profile edit that keeps it from offering to restore an earlier run.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kp {

// The browser to use: the first installed candidate (Edge, then Chrome, then
// Yandex Browser) that exists and is not a folder; empty when there is none.
std::string findBrowser();

// Whether the path names Microsoft Edge, which then gets its own kiosk switch.
bool isEdgeBrowser(const std::string& path);

// The window position, in screen coordinates of the scaled desktop.
using WindowPos = std::pair<int, int>;

// The browser's arguments for the profile folder and the page: kiosk mode
// (full screen), or with windowed an application window of 540×960. A
// position places the small start window; kiosk mode then fills the monitor
// under it.
std::vector<std::string> browserArgs(const std::string& browser, const std::string& profile,
                                     const std::string& page, bool windowed,
                                     std::optional<WindowPos> pos);

// Marks the profile's last run as ended cleanly in "Default/Preferences" and
// "Local State", changing nothing else in them. A file that is missing,
// unreadable or already clean is not written; errors are ignored.
void markCleanExit(const std::string& profile);

}  // namespace kp
