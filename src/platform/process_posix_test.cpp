// The detached start on Linux: nothing is left to reap, and a failed exec is
// reported to the caller.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "platform/process.h"
#include "testing/testutil.h"

namespace kp {
namespace {

using namespace std::chrono_literals;

TEST(StartDetached, LeavesNothingToReapAndRunsTheProgram) {
  testing::TempDir dir;
  std::string mark = dir.file("mark");
  ASSERT_TRUE(os::startDetached(testing::childExe(), {"mark", mark}));
  errno = 0;
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(fsPath(mark)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(fsPath(mark)));
}

TEST(StartDetached, ReportsAFailedExec) {
  testing::TempDir dir;
  Status missing = os::startDetached(dir.file("missing"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "No such file or directory");
  testing::writeText(dir.file("text"), "not a program");  // no execute permission
  Status notExec = os::startDetached(dir.file("text"), {});
  ASSERT_FALSE(notExec);
  EXPECT_EQ(notExec.message(), "Permission denied");
}

}  // namespace
}  // namespace kp
