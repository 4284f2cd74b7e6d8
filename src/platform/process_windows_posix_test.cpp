// Windows of processes on a real X server: found by _NET_WM_PID, also one
// level down as under a reparenting window manager, and put onto a rectangle.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process_windows.h"
#include "testing/x_server_posix.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kp {
namespace {

using os::ScreenRect;
using testing::EnvGuard;
using testing::XServer;

// A shown window of the given parent, marked with the process id.
Window makeWindow(Display* d, Window parent, long pid, int x, int y, int w, int h) {
  Window win = XCreateSimpleWindow(d, parent, x, y, w, h, 0, 0, 0);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(d, win);
  return win;
}

ScreenRect onRoot(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

TEST(ProcessWindowsX, FitsTheProcessesWindowsOnly) {
  auto xStarted = XServer::xvfb(1600, 900);
  ASSERT_TRUE(xStarted) << xStarted.error().message;
  auto x = std::move(*xStarted);
  EnvGuard env("DISPLAY", x->display());
  Display* d = XOpenDisplay(x->display().c_str());
  ASSERT_NE(d, nullptr);
  const long self = getpid(), other = self + 1;
  Window root = DefaultRootWindow(d);
  Window top = makeWindow(d, root, self, 10, 10, 500, 200);
  // A frame without the mark, as a window manager makes, holding a window of
  // the process.
  Window frame = XCreateSimpleWindow(d, root, 100, 50, 300, 300, 0, 0, 0);
  XMapWindow(d, frame);
  Window framed = makeWindow(d, frame, self, 0, 0, 300, 300);
  Window foreign = makeWindow(d, root, other, 0, 0, 40, 40);
  Window hidden = XCreateSimpleWindow(d, root, 0, 0, 40, 40, 0, 0, 0);
  XChangeProperty(d, hidden, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&self), 1);
  XSync(d, False);

  const ScreenRect want{0, 0, 1600, 900};
  auto fit = os::fitProcessWindows({self}, want);
  ASSERT_TRUE(fit.ok()) << fit.error().message;
  EXPECT_EQ(fit->found, 2);
  EXPECT_EQ(fit->moved, 2);
  XSync(d, False);
  EXPECT_EQ(onRoot(d, top), want);
  // Inside its frame the window takes the size; the frame is the manager's.
  EXPECT_EQ(onRoot(d, framed).w, 1600);
  EXPECT_EQ(onRoot(d, foreign), (ScreenRect{0, 0, 40, 40}));
  EXPECT_EQ(onRoot(d, hidden), (ScreenRect{0, 0, 40, 40}));

  // In place already: found, not moved again.
  XMoveResizeWindow(d, framed, -100, -50, 1600, 900);
  XSync(d, False);
  fit = os::fitProcessWindows({self}, want);
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit->found, 2);
  EXPECT_EQ(fit->moved, 0);

  fit = os::fitProcessWindows({other + 1}, want);
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit->found, 0);
  XCloseDisplay(d);

  EnvGuard none("DISPLAY", std::nullopt);
  EXPECT_FALSE(os::fitProcessWindows({self}, want).ok());
}

}  // namespace
}  // namespace kp
