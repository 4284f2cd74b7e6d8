// Stop requests from the system: on Linux the signals SIGINT, SIGTERM and
// (optionally) SIGHUP; on Windows the console control events (Ctrl+C,
// Ctrl+Break, console close, log-off, shut-down) and, for a windowed process
// that gets no console events, the log-off and shut-down messages and WM_CLOSE
// sent to a hidden top-level window of the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace kp::os {

struct StopSignalOptions {
  // Linux: a hang-up (SIGHUP) is a stop request too. Without it SIGHUP keeps
  // its previous disposition.
  bool hangup = true;
  // Windows: how long a log-off, shut-down or console close is held back after
  // the callback so that the owner can finish its stop sequence. The hold ends
  // early when the watcher is destroyed.
  std::chrono::milliseconds endSessionWait{8000};
};

// Watches for stop requests while it lives and calls onStop once, for the
// first request, on a thread of its own (never inside a signal handler).
// Later requests are absorbed. One watcher per process at a time. The
// destructor restores the previous handling; it must not run inside onStop.
class StopSignals {
 public:
  static Result<std::unique_ptr<StopSignals>> start(std::function<void()> onStop,
                                                    StopSignalOptions options = {});
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct Impl;

 private:
  explicit StopSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Linux: a write to a pipe or socket whose reader has gone fails with an
// error (EPIPE) instead of ending the process with SIGPIPE; a closed console
// error stream must never kill the player. Called once at process start. The
// signal is caught by a handler that does nothing rather than set to be
// ignored, so programs that the process starts get the default behaviour back
// with exec. Windows: nothing to do.
void ignoreBrokenPipe();

// For tests: delivers a termination request to this process the way the
// system does: SIGTERM on Linux; on Windows WM_CLOSE to the watcher's window,
// as an ordinary (not forced) taskkill would.
void raiseStopForTest();

}  // namespace kp::os
