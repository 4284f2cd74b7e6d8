#pragma once

#include <string>

#include "entry/config.h"
#include "entry/options.h"

namespace kp {

// The guardian role (default) and the uninstall routine; each returns the
// process exit code.
int runGuardian(const std::string& exePath, const options& opts, const Config& cfg);
int runUninstall(const std::string& exePath, const options& opts);

}  // namespace kp
