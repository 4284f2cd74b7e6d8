// The launcher on Windows: a child gets the handles named for it and no
// other inheritable handle of ours, and its pipes come back to us.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/launch.h"
#include "testing/testutil.h"

namespace kp::os {
namespace {

// True when the pipe still has a writer other than the one we closed.
bool writerLeft(HANDLE readEnd) {
  DWORD avail = 0;
  return PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) != 0;
}

TEST(LaunchWin, ChildInheritsOnlyTheNamedHandles) {
  // Two inheritable pipes of ours: one named for the child, one not (as a
  // library's handle or an unmarked socket would be).
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE strayR, strayW, givenR, givenW;
  ASSERT_TRUE(CreatePipe(&strayR, &strayW, &sa, 0));
  ASSERT_TRUE(CreatePipe(&givenR, &givenW, &sa, 0));
  OwnedHandle strayRead(reinterpret_cast<NativeHandle>(strayR));
  OwnedHandle givenRead(reinterpret_cast<NativeHandle>(givenR));

  LaunchOptions o;
  o.args = {"sleep", "5000"};
  o.inherit = {reinterpret_cast<NativeHandle>(givenW)};
  o.out.pipe = true;
  o.hidden = true;
  auto l = launch(testing::childExe(), o);
  CloseHandle(strayW);
  CloseHandle(givenW);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_FALSE(writerLeft(strayR));
  EXPECT_TRUE(writerLeft(givenR));
  EXPECT_TRUE(writerLeft(reinterpret_cast<HANDLE>(l->out.get())));
  TerminateProcess(reinterpret_cast<HANDLE>(l->process.get()), 1);
  WaitForSingleObject(reinterpret_cast<HANDLE>(l->process.get()), 5000);
  EXPECT_FALSE(writerLeft(givenR));
}

}  // namespace
}  // namespace kp::os
