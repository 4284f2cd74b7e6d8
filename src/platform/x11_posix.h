// Connections to the X server for the platform files. They go through XCB,
// which reports a lost or refused connection as an error value; Xlib would end
// the process when the server goes away in the middle of a call.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace kp::os::x11 {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Connects to the named display (nullptr: the one DISPLAY names). Returns
// nullptr when there is no display or it cannot be reached; *screen is the
// display's default screen number.
Connection connect(const char* name, int* screen);

// Screen n of the connection; nullptr when there is no such screen.
xcb_screen_t* screenOf(xcb_connection_t* c, int n);

// A reply of the server, freed with the owner.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

}  // namespace kp::os::x11
