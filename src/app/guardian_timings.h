// The waits and limits of the guardian and of the update installation, in
// one record handed to each of them; production uses the defaults, tests and
// the quick player shorter ones.
#pragma once

#include <chrono>

#include "app/probes.h"

namespace kp {

struct GuardianTimings {
  using ms = std::chrono::milliseconds;
  // A worker of an update on trial that runs this long confirms the update.
  ms trialWindow{std::chrono::seconds(90)};
  // A worker run shorter than this is a quick crash.
  ms quickRun{std::chrono::seconds(30)};
  // Pause before restarting a crashed worker, and the longer one from the
  // fifth quick crash in a row on.
  ms restartPause{std::chrono::seconds(2)};
  ms crashLoopPause{std::chrono::seconds(30)};
  // Pause after the worker could not be started.
  ms startFailPause{std::chrono::seconds(10)};
  // How long the worker may take to end after the guardian is asked to stop.
  ms stopGrace{std::chrono::seconds(8)};
  // How long installation and uninstall wait for a running player to free its port.
  ms installWait{std::chrono::seconds(25)};
  // Pause between two trial launches of a pending release.
  ms trialLaunchPause{std::chrono::seconds(3)};
  // After handing over to a freshly installed guardian: how long to wait for
  // its player to answer before taking the update back.
  ms handOverCheck{std::chrono::seconds(60)};
  // How long another copy of the program may take to print its version.
  ms versionQuery{std::chrono::seconds(20)};
  // Retries of the detached start and the steps of the wait for a free port.
  ProbeTimings probes;
};

}  // namespace kp
