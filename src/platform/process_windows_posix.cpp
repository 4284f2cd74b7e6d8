// Windows of processes under X: the top-level windows (children of the root,
// or of a window manager's frame one level below) whose _NET_WM_PID names one
// of the processes. Moved with a configure request: without a window manager
// it takes effect at once; with one, the manager decides.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/process_windows.h"
#include "platform/x11_posix.h"

namespace kp::os {
namespace {

using x11::Reply;
using x11::reply;

// How many windows a scan looks at: far more than any desktop has, a bound
// against a server that answers with nonsense.
constexpr int kMaxWindows = 4096;

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  auto r = reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The process id the window carries, or -1.
int64_t windowPid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pidAtom) {
  auto r = reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return -1;
  return *static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t w) {
  auto r = reply(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
  if (!r) return {};
  xcb_window_t* kids = xcb_query_tree_children(r.get());
  int n = std::min(xcb_query_tree_children_length(r.get()), kMaxWindows);
  return {kids, kids + n};
}

bool viewable(xcb_connection_t* c, xcb_window_t w) {
  auto r = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
  return r && r->map_state == XCB_MAP_STATE_VIEWABLE && !r->override_redirect;
}

// The window's rectangle in root coordinates.
bool rootRect(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, ScreenRect* out) {
  auto g = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
  if (!g) return false;
  auto t = reply(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr));
  if (!t) return false;
  *out = {t->dst_x, t->dst_y, g->width, g->height};
  return true;
}

}  // namespace

Result<FitResult> fitProcessWindows(const std::vector<int64_t>& pids, const ScreenRect& rect) {
  int n = 0;
  x11::Connection conn = x11::connect(nullptr, &n);
  if (!conn) return Error{"нет связи с X-сервером"};
  xcb_connection_t* c = conn.get();
  xcb_screen_t* screen = x11::screenOf(c, n);
  if (!screen) return Error{"нет экрана X-сервера"};
  xcb_atom_t pidAtom = atom(c, "_NET_WM_PID");
  if (pidAtom == XCB_ATOM_NONE) return FitResult{};

  // Top-level windows: the root's children, and under a reparenting window
  // manager the children of its frames.
  std::vector<xcb_window_t> candidates;
  for (xcb_window_t top : children(c, screen->root)) {
    candidates.push_back(top);
    if (windowPid(c, top, pidAtom) < 0 && candidates.size() < kMaxWindows)
      for (xcb_window_t inner : children(c, top)) candidates.push_back(inner);
    if (candidates.size() >= kMaxWindows) break;
  }
  FitResult out;
  for (xcb_window_t w : candidates) {
    int64_t pid = windowPid(c, w, pidAtom);
    if (pid < 0 || std::find(pids.begin(), pids.end(), pid) == pids.end()) continue;
    ScreenRect now;
    if (!viewable(c, w) || !rootRect(c, screen->root, w, &now)) continue;
    ++out.found;
    if (now == rect) continue;
    const uint32_t values[] = {static_cast<uint32_t>(rect.x), static_cast<uint32_t>(rect.y),
                               static_cast<uint32_t>(rect.w), static_cast<uint32_t>(rect.h)};
    xcb_configure_window(c, w,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    ++out.moved;
  }
  // A round trip before the connection closes: without it the requests were
  // seen to take effect only many seconds later, or not at all.
  if (!reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)))
    return Error{"нет связи с X-сервером"};
  return out;
}

}  // namespace kp::os
