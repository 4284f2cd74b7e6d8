// The worker's stop token and the coalescing wake-up signals its loops sleep on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kp {

// Sleeps for the duration or until the token is cancelled. Returns false when
// the sleep ended because of the stop.
bool sleepCtx(std::stop_token stop, std::chrono::nanoseconds d);

// A wake-up signal with room for one pending signal: signalling never waits,
// and any number of signals before the next wait cause one wake-up.
class WakeSignal {
 public:
  enum class Reason { Signalled, Timeout, Stopped };

  void signal();
  // Waits until a signal is pending (and consumes it), the time is up, or the
  // token is cancelled.
  Reason wait(std::stop_token stop, std::chrono::nanoseconds d);
  bool pending();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// A one-shot flag that one task sets when it finishes and another waits on.
class DoneFlag {
 public:
  void set();
  bool waitFor(std::chrono::nanoseconds d);
  bool isSet();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace kp
