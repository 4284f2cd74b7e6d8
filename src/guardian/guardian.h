#pragma once

#include <string>
#include <vector>

#include "app/config.h"
#include "app/guardian_timings.h"
#include "app/options.h"

namespace kp {

// The guardian role (default): installs, registers autostart, refuses a
// second instance, applies a pending update and supervises the worker.
// arguments are the process's own, as received, without the program name.
// Returns the process exit code.
int runGuardian(const std::string& exePath, const std::vector<std::string>& arguments,
                const options& opts, const Config& cfg, const GuardianTimings& timings);

// The -uninstall role: stops a running player, removes the autostart entry
// and the player's data. Runs before the log and the data folder exist and
// reports nothing. Always 0.
int runUninstall(const std::string& exePath, const options& opts, const GuardianTimings& timings);

}  // namespace kp
