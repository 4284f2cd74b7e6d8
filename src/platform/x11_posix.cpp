#include "platform/x11_posix.h"

namespace kp::os::x11 {

Connection connect(const char* name, int* screen) {
  int s = 0;
  xcb_connection_t* c = xcb_connect(name, &s);
  if (!c) return nullptr;
  Connection out(c);
  if (xcb_connection_has_error(c)) return nullptr;
  if (screen) *screen = s;
  return out;
}

xcb_screen_t* screenOf(xcb_connection_t* c, int n) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (; it.rem > 0; --n, xcb_screen_next(&it))
    if (n == 0) return it.data;
  return nullptr;
}

}  // namespace kp::os::x11
