// A started program's error stream, kept through a pipe: only its last bytes,
// and the program never waits on a full pipe.
#include "platform/processes.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/testutil.h"

namespace kp {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessErrors, KeepsOnlyTheLastBytes) {
  // Far more than a pipe holds: a program that nobody read would block.
  auto c =
      os::ChildProcess::start(testing::childExe(), {"stderr", "300000", "the last words"}, 4096);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->waitExit(20s));
  // The reader may be a moment behind the end of the program.
  std::string tail;
  for (int i = 0; i < 100; ++i) {
    tail = c->errorTail();
    if (tail.ends_with("the last words\n")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tail.size(), 4096u);
  EXPECT_TRUE(tail.ends_with("\nthe last words\n")) << tail.substr(tail.size() - 100);

  // Not asked for: nothing is kept.
  auto quiet = os::ChildProcess::start(testing::childExe(), {"stderr", "100", "unheard"});
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_TRUE(quiet->waitExit(20s));
  EXPECT_EQ(quiet->errorTail(), "");
}

}  // namespace
}  // namespace kp
