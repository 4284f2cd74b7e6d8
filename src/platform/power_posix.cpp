// Keep-awake under X: the MIT-SCREEN-SAVER suspension stops both the screen
// saver and the DPMS timers for as long as the requesting client stays
// connected, so it never outlives the process (unlike turning DPMS off, which
// would stay off after a crash).
#include <xcb/screensaver.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/os.h"
#include "platform/power.h"
#include "platform/x11_posix.h"

namespace kp::os {
namespace {

std::atomic<bool> active{false};

void holdAwake(std::string display) {
  // The connection is never closed: the suspension lasts while it is open.
  // Nothing more is sent on it, so a server that goes away costs nothing.
  x11::Connection conn = x11::connect(display.c_str(), nullptr);
  if (conn) {
    xcb_connection_t* c = conn.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_screensaver_id);
    if (ext && ext->present) {
      std::unique_ptr<xcb_screensaver_query_version_reply_t, decltype(&std::free)> v(
          xcb_screensaver_query_version_reply(c, xcb_screensaver_query_version(c, 1, 1), nullptr),
          &std::free);
      if (v && (v->server_major_version > 1 ||
                (v->server_major_version == 1 && v->server_minor_version >= 1))) {
        xcb_generic_error_t* err = xcb_request_check(c, xcb_screensaver_suspend_checked(c, 1));
        if (!err && !xcb_connection_has_error(c)) active = true;
        std::free(err);
      }
    }
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void keepAwake() {
  auto display = getEnv("DISPLAY");
  if (!display || display->empty()) return;
  std::thread(holdAwake, *display).detach();
}

void keepDisplayOn(bool) {}

bool keepAwakeActive() { return active; }

void setDPIAware() {}

}  // namespace kp::os
