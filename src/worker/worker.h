#pragma once

#include <chrono>
#include <string>

#include "app/config.h"
#include "app/options.h"
#include "display/window.h"

namespace kp {

// The worker's exit code when its local port cannot be opened although no
// other program listens there (access denied, a port range the system keeps
// for itself): the guardian starts it again after its usual pause.
inline constexpr int kExitPortUnusable = 4;

// What the worker's display window runs on. The program uses the real system
// and these timings; tests put in their own.
struct WorkerDisplay {
  BrowserSystem system = BrowserSystem::real();
  BrowserTimings timings;
  // How long the stop sequence waits for the browser task to close the window.
  std::chrono::milliseconds closeWait{5000};
};

// Runs the worker role; returns the process exit code.
int runWorker(const std::string& exePath, const options& opts, const Config& cfg);
int runWorker(const std::string& exePath, const options& opts, const Config& cfg,
              const WorkerDisplay& display);

// Whether the update loop runs: not disabled in the configuration, not
// portable, and running as the installed copy.
bool updateLoopWanted(const std::string& exePath, const options& opts, const Config& cfg);

}  // namespace kp
