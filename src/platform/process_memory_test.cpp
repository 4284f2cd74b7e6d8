#include "platform/process_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/processes.h"
#include "testing/testutil.h"

namespace kp {
namespace {

using namespace std::chrono_literals;

// The memory a process wrote counts; what it merely could map does not.
TEST(ProcessMemory, CountsWhatTheProcessHolds) {
  constexpr uint64_t kMiB = 1 << 20;
  auto holder = os::ChildProcess::start(testing::childExe(), {"hold", "96", "30000"});
  ASSERT_TRUE(holder.ok()) << holder.error().message;
  auto idle = os::ChildProcess::start(testing::childExe(), {"sleep", "30000"});
  ASSERT_TRUE(idle.ok()) << idle.error().message;

  uint64_t held = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       held < 96 * kMiB && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    auto m = os::processMemory(holder->pid());
    ASSERT_TRUE(m.ok()) << m.error().message;
    held = *m;
  }
  EXPECT_GE(held, 96 * kMiB);
  EXPECT_LT(held, 160 * kMiB);

  auto small = os::processMemory(idle->pid());
  ASSERT_TRUE(small.ok()) << small.error().message;
  EXPECT_GT(*small, 0u);
  EXPECT_LT(*small, 32 * kMiB);

  holder->killTree();
  ASSERT_TRUE(holder->waitExit(10s));
  idle->killTree();
  ASSERT_TRUE(idle->waitExit(10s));
  EXPECT_FALSE(os::processMemory(0).ok());
  EXPECT_FALSE(os::processMemory(-5).ok());
}

// The machine's memory: some of it available, never more than there is.
TEST(SystemMemory, AvailableWithinTotal) {
  auto m = os::systemMemory();
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_GE(m->total, uint64_t{256} << 20);
  EXPECT_GT(m->available, 0u);
  EXPECT_LE(m->available, m->total);
}

}  // namespace
}  // namespace kp
