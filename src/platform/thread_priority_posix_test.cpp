/*
 * Lowers the priority of a short-lived thread, reads its values back from inside that thread, and
 * checks after the join that the test's own thread kept its nice value.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "platform/thread_priority.h"

namespace kp::os {
namespace {

TEST(ThreadPriority, LowersOnlyTheCallingThread) {
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  int nice = 0;
  long ioClass = 0;
  std::thread([&] {
    lowerThreadPriority();
    const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    // The class sits above the low 13 bits.
    ioClass = ::syscall(SYS_ioprio_get, 1, tid) >> 13;
  }).join();
  EXPECT_EQ(nice, 19);
  EXPECT_EQ(ioClass, 3);  // idle
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), before);
}

}  // namespace
}  // namespace kp::os
