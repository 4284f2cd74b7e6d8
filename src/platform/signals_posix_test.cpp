#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/signals.h"

namespace kp::os {
namespace {

using namespace std::chrono_literals;

// Counts callback calls and remembers on which thread they ran.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::thread::id thread;

  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu);
      ++count;
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  bool waitFor(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return count >= n; });
  }
  int get() {
    std::lock_guard lock(mu);
    return count;
  }
};

TEST(StopSignals, EachStopSignalCallsBackOnceOffTheHandler) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Calls calls;
    auto w = StopSignals::start(calls.callback());
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(calls.waitFor(1)) << strsignal(sig);
    EXPECT_NE(calls.thread, std::this_thread::get_id());
    // Further requests are absorbed, whichever signal they are.
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.get(), 1) << strsignal(sig);
  }
}

TEST(StopSignals, RaiseForTestDeliversARealSignal) {
  Calls calls;
  auto w = StopSignals::start(calls.callback());
  ASSERT_TRUE(w);
  raiseStopForTest();
  EXPECT_TRUE(calls.waitFor(1));
}

TEST(StopSignals, WorksWhenEveryOtherThreadBlocksTheSignals) {
  // A process may start with the signals blocked (the mask survives exec).
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  {
    Calls calls;
    auto w = StopSignals::start(calls.callback());
    ASSERT_TRUE(w);
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(calls.waitFor(1));
  }
  // A signal left pending (the failure case) must not kill the test run.
  timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void sentinel(int) {}

TEST(StopSignals, RestoresPreviousHandlingAndAllowsOneWatcherAtATime) {
  struct sigaction sa {
  }, before{};
  sa.sa_handler = sentinel;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &sa, &before), 0);
  {
    Calls calls;
    auto w = StopSignals::start(calls.callback(), {.hangup = false});
    ASSERT_TRUE(w);
    EXPECT_FALSE(StopSignals::start([] {}));

    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, sentinel);
    // Without hangup, SIGHUP keeps its default action.
    ::sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, sentinel);
  ::sigaction(SIGTERM, &before, nullptr);

  // After the first watcher is gone a new one can start.
  Calls calls;
  auto w = StopSignals::start(calls.callback());
  ASSERT_TRUE(w);
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(calls.waitFor(1));
}

}  // namespace
}  // namespace kp::os
