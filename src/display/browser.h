// The browser that shows the player page: finding it, its command line, and
// the profile edit that keeps it from offering to restore an earlier run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kp {

// The browser to use: the first installed candidate (Edge, then Chrome, then
// Yandex Browser) that exists and is not a folder; empty when there is none.
std::string findBrowser();

// Whether the path names Microsoft Edge, which then gets its own kiosk switch.
bool isEdgeBrowser(const std::string& path);

// The window's place and size, in screen coordinates of the scaled desktop
// (the browser's own).
struct WindowBox {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const WindowBox&) const = default;
};

// The browser's arguments for the profile folder and the page: kiosk mode
// (full screen), or with windowed an application window of 540×960. In kiosk
// mode a box gives the window the whole monitor from its start, so that it
// covers it also where no window manager makes it full screen; a windowed
// window only takes the box's corner.
std::vector<std::string> browserArgs(const std::string& browser, const std::string& profile,
                                     const std::string& page, bool windowed,
                                     std::optional<WindowBox> box);

// Marks the profile's last run as ended cleanly in "Default/Preferences" and
// "Local State", changing nothing else in them. A file that is missing,
// unreadable or already clean is not written; errors are ignored.
void markCleanExit(const std::string& profile);

}  // namespace kp
