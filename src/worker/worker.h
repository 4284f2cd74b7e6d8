#pragma once

#include <string>

#include "entry/config.h"
#include "entry/options.h"

namespace kp {

// Runs the worker role; returns the process exit code.
int runWorker(const std::string& exePath, const options& opts, const Config& cfg);

}  // namespace kp
