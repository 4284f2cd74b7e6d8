#include "app/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kp {
namespace {

using namespace std::chrono_literals;

// One waiter thread runs `rounds` waits of an hour, each on a stop source of
// its own; this thread stops each wait as soon as the waiter is in it, which
// makes the stop's wake-up race the waiter's own return (the instant at which
// a worker's loops are stopped at shutdown). Returns the rounds that ended;
// a wait that a stop failed to end shows as fewer rounds than asked. A
// waiter left waiting is let go, with the state it uses. Both threads spin
// rather than poll with testing::eventually: its 10-ms naps would make 2000
// rounds take 20 s and take the stop out of the race with the wake-up.
int roundsEndedByAStop(int rounds, std::function<void(std::stop_token)> wait) {
  struct Shared {
    std::vector<std::stop_source> sources;
    std::atomic<int> entered{0};
    std::atomic<int> ended{0};
  };
  auto s = std::make_shared<Shared>();
  s->sources.resize(static_cast<size_t>(rounds));
  std::thread waiter([s, rounds, wait] {
    for (int i = 0; i < rounds; ++i) {
      s->entered = i + 1;
      wait(s->sources[static_cast<size_t>(i)].get_token());
      s->ended = i + 1;
    }
  });
  for (int i = 0; i < rounds; ++i) {
    while (s->entered < i + 1) std::this_thread::yield();
    s->sources[static_cast<size_t>(i)].request_stop();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s->ended < i + 1) {
      if (std::chrono::steady_clock::now() > deadline) {
        waiter.detach();
        return i;
      }
      std::this_thread::yield();
    }
  }
  waiter.join();
  return rounds;
}

TEST(StopWaits, AStopRacingTheWaitersWakeUpAlwaysEndsTheWait) {
  constexpr int kRounds = 2000;
  auto sleep = [](std::stop_token st) { EXPECT_FALSE(sleepCtx(st, 1h)); };
  EXPECT_EQ(roundsEndedByAStop(kRounds, sleep), kRounds) << "a sleep";
  auto wake = std::make_shared<WakeSignal>();
  auto waitForWake = [wake](std::stop_token st) { EXPECT_EQ(wake->wait(st, 1h), WakeSignal::Reason::Stopped); };
  EXPECT_EQ(roundsEndedByAStop(kRounds, waitForWake), kRounds) << "a wait for a wake-up";
}

}  // namespace
}  // namespace kp
