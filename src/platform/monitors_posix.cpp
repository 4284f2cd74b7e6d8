// Monitors from XRandR, DPI from the Xft.dpi resource, version from
// os-release and uname.
#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "base/fs.h"
#include "platform/monitors.h"

// Xlib defines Status as a macro: its headers come after ours. Only its
// resource-database parser is used here, which needs no connection.
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "platform/x11_posix.h"

namespace kp::os {
namespace {

using x11::Reply;
using x11::reply;

// The value of Xft.dpi in a resource database text; 96 when it is missing or
// not a positive number.
int dpiOfResources(const std::string& text) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XrmInitialize();
  });
  XrmDatabase db = XrmGetStringDatabase(text.c_str());
  if (!db) return 96;
  int dpi = 96;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
    char* end = nullptr;
    double v = std::strtod(value.addr, &end);
    if (end != value.addr && std::isfinite(v) && v >= 1 && v < 100000)
      dpi = static_cast<int>(std::lround(v));
  }
  XrmDestroyDatabase(db);
  return dpi;
}

// The server's resource database: the RESOURCE_MANAGER property of the first
// screen's root window (what xrdb writes and desktops set Xft.dpi in).
std::string resources(xcb_connection_t* c) {
  xcb_screen_t* first = x11::screenOf(c, 0);
  if (!first) return {};
  auto r = reply(xcb_get_property_reply(
      c,
      xcb_get_property(c, 0, first->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1u << 24),
      nullptr));
  if (!r || r->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

// RandR 1.5 or later, which lists monitors.
bool hasMonitorList(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  auto v = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  return v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
}

}  // namespace

std::vector<DisplayMonitor> enumerateMonitors() {
  int screenNumber = 0;
  x11::Connection conn = x11::connect(nullptr, &screenNumber);
  if (!conn) return {};
  xcb_connection_t* c = conn.get();
  xcb_screen_t* screen = x11::screenOf(c, screenNumber);
  if (!screen) return {};
  const int dpi = dpiOfResources(resources(c));
  std::vector<DisplayMonitor> out;
  if (hasMonitorList(c)) {
    auto r =
        reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& m = *it.data;
        if (m.width == 0 || m.height == 0) continue;
        out.push_back({m.x, m.y, m.width, m.height, dpi, m.primary != 0});
      }
    }
  } else {
    // A server without monitor lists: its screen is the one monitor.
    out.push_back({0, 0, screen->width_in_pixels, screen->height_in_pixels, dpi, true});
  }
  // The server went away during the questions: nothing reliable was learnt.
  if (xcb_connection_has_error(c)) return {};
  // X may name no primary monitor; the first one it lists then takes that part,
  // as the primary one always leads the list of the monitors in use.
  bool anyPrimary = false;
  for (const auto& m : out) anyPrimary = anyPrimary || m.primary;
  if (!anyPrimary && !out.empty()) out.front().primary = true;
  return out;
}

std::string osReleasePrettyName(std::string_view text) {
  std::string name = "Linux";
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    constexpr std::string_view key = "PRETTY_NAME=";
    if (line.substr(0, key.size()) != key) continue;
    std::string_view raw = line.substr(key.size());
    std::string value;
    char quote = 0;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      quote = raw.front();
      raw.remove_prefix(1);
    }
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quote && c == quote) break;
      if (c == '\\' && quote != '\'' && i + 1 < raw.size()) c = raw[++i];
      value += c;
    }
    name = value;  // the last assignment wins, as in a shell
  }
  return name;
}

SystemVersion systemVersion() {
  SystemVersion v;
  struct utsname u {};
  if (uname(&u) != 0) return v;
  std::string text;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (readFile(path, &text)) break;
    text.clear();
  }
  v.line = osReleasePrettyName(text) + " (" + u.release + ")";
  return v;
}

}  // namespace kp::os
