#pragma once

#include <string>

#include "app/config.h"
#include "app/options.h"

namespace kp {

// Runs the worker role; returns the process exit code.
int runWorker(const std::string& exePath, const options& opts, const Config& cfg);

// Whether the update loop runs: not disabled in the configuration, not
// portable, and running as the installed copy.
bool updateLoopWanted(const std::string& exePath, const options& opts, const Config& cfg);

}  // namespace kp
