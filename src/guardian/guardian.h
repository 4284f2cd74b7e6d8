#pragma once

#include <string>

#include "app/config.h"
#include "app/options.h"

namespace kp {

// The guardian role (default) and the uninstall routine; each returns the
// process exit code.
int runGuardian(const std::string& exePath, const options& opts, const Config& cfg);
int runUninstall(const std::string& exePath, const options& opts);

}  // namespace kp
