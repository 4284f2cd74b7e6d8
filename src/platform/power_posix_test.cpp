#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/power.h"
#include "testing/x_server_posix.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace kp {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::XServer;

// Watches the screen saver of a server through a connection of the test's own.
class Saver {
 public:
  explicit Saver(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Saver() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  // Screen saver after `seconds` of idle time, then counted from now.
  void restart(int seconds) {
    XSetScreenSaver(d_, seconds, seconds, DefaultBlanking, DefaultExposures);
    XForceScreenSaver(d_, ScreenSaverReset);
    XSync(d_, False);
  }
  // Whether the saver comes on within `limit`.
  bool comesOnWithin(std::chrono::milliseconds limit) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    bool on = false;
    auto end = std::chrono::steady_clock::now() + limit;
    while (!on && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      on = XScreenSaverQueryInfo(d_, DefaultRootWindow(d_), info) && info->state == ScreenSaverOn;
    }
    XFree(info);
    return on;
  }

 private:
  Display* d_;
};

TEST(KeepAwakeX, SuspendsTheScreenSaverWhileTheProcessLives) {
  {
    // Without a display there is nothing to keep awake.
    EnvGuard env("DISPLAY", std::nullopt);
    os::keepAwake();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(os::keepAwakeActive());
  }

  auto xStarted = XServer::xvfb(640, 480);
  ASSERT_TRUE(xStarted) << xStarted.error().message;
  auto x = std::move(*xStarted);
  Saver saver(x->display());
  ASSERT_TRUE(saver.ok());

  // The check can fail: unsuspended, a one-second saver comes on.
  saver.restart(1);
  ASSERT_TRUE(saver.comesOnWithin(4s));

  saver.restart(600);
  {
    EnvGuard env("DISPLAY", x->display());
    os::keepAwake();
  }
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!os::keepAwakeActive() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(os::keepAwakeActive());

  saver.restart(1);
  EXPECT_FALSE(saver.comesOnWithin(3s));
  // The keep-awake thread's connection is left to die with the server.
}

}  // namespace
}  // namespace kp
