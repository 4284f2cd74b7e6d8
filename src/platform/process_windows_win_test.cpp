/*
 * Runs fitProcessWindows against two real popup windows of the test process, one shown and one
 * hidden, and checks the counts it returns against the rectangles user32 then reports.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/process_windows.h"

namespace kp {
namespace {

using os::ScreenRect;

ScreenRect rectOf(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// The process's own shown top-level window is put onto the rectangle; a
// hidden one and the windows of other processes are left alone.
TEST(ProcessWindowsWin, FitsTheProcessesShownWindows) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  // Neither window has a parent, so both are top-level and unowned; WS_VISIBLE is then the one
  // difference that decides which is counted.
  HWND shown = CreateWindowExW(0, L"STATIC", L"kp", WS_POPUP | WS_VISIBLE, 10, 10, 200, 100,
                               nullptr, nullptr, inst, nullptr);
  HWND hidden = CreateWindowExW(0, L"STATIC", L"kp", WS_POPUP, 10, 10, 200, 100, nullptr, nullptr,
                                inst, nullptr);
  ASSERT_NE(shown, nullptr);
  ASSERT_NE(hidden, nullptr);
  const int64_t self = GetCurrentProcessId();
  const ScreenRect want{0, 0, 640, 480};
  auto fit = os::fitProcessWindows({self}, want);
  ASSERT_TRUE(fit.ok()) << fit.error().message;
  EXPECT_EQ(fit->found, 1);
  EXPECT_EQ(fit->moved, 1);
  EXPECT_EQ(rectOf(shown), want);
  EXPECT_EQ(rectOf(hidden), (ScreenRect{10, 10, 200, 100}));
  // The shown window covers the rectangle by now, so it is found again but skipped before
  // SetWindowPos.
  fit = os::fitProcessWindows({self}, want);
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit->moved, 0);
  fit = os::fitProcessWindows({self + 4}, want);
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit->found, 0);
  DestroyWindow(shown);
  DestroyWindow(hidden);
}

}  // namespace
}  // namespace kp
