// The worker's process on Windows: the whole 32-bit exit status, no
// interrupt request, and the whole tree ended at once with status 1.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/supervised_process.h"
#include "testing/fake_player.h"

namespace kp {
namespace {

using testing::TempDir;

// Grandchild cleanup is checked through a real process handle, while the child's own end is read
// through wait().
TEST(SupervisedProcessWin, StatusesInterruptAndKillTree) {
  TempDir dir;
  std::string exe = dir.file("KovalendraPlayer.exe");
  // 1073807364 is 0x40010004 in decimal, so the test shows that a status wider than one byte comes
  // back uncut.
  testing::installFakePlayer(exe, "run 0 1073807364\n");
  auto p = os::SupervisedProcess::start(exe, {"--worker"});
  ASSERT_TRUE(p) << p.error().message;
  auto st = (*p)->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0x40010004u);

  testing::installFakePlayer(exe, "grandchild\nrun 60000 0\n");
  auto q = os::SupervisedProcess::start(exe, {"--worker"});
  ASSERT_TRUE(q);
  EXPECT_FALSE((*q)->interrupt());
  DWORD child = 0;
  // The grandchild's identifier arrives through a file, polled for up to 200 × 50 ms = 10 s.
  for (int i = 0; i < 200 && child == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text = testing::readText(exe + ".script.child");
    if (!text.empty()) child = static_cast<DWORD>(std::stoul(text));
  }
  ASSERT_NE(child, 0u);
  // Opened before the kill: the open handle keeps the identifier from being reused, and
  // SYNCHRONIZE is the right that the wait below needs.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, child);
  ASSERT_NE(h, nullptr);
  (*q)->killTree();
  st = (*q)->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1u);
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  CloseHandle(h);
}

}  // namespace
}  // namespace kp
