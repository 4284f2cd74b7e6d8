/*
 * Blocks threads on condition variables until a flag set under the mutex, a timeout or, for
 * sleepCtx and WakeSignal, a stop request ends the wait.
 */
#include "app/stop.h"

namespace kp {

bool sleepCtx(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(m);
  // The predicate is never true, so a spurious wake-up goes back to sleep.
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void WakeSignal::signal() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

WakeSignal::Reason WakeSignal::wait(std::stop_token stop, std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  bool got = cv_.wait_for(lk, stop, d, [this] { return pending_; });
  // The flag wins over the stop: a signal already pending is returned and consumed even when the
  // token is cancelled.
  if (got) {
    pending_ = false;
    return Reason::Signalled;
  }
  return stop.stop_requested() ? Reason::Stopped : Reason::Timeout;
}

bool WakeSignal::pending() {
  std::lock_guard<std::mutex> lk(mu_);
  return pending_;
}

void DoneFlag::set() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool DoneFlag::waitFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [this] { return done_; });
}

bool DoneFlag::isSet() {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

}  // namespace kp
