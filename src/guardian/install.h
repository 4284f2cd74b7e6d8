// Installation into the per-user player folder.
#pragma once

#include <string>
#include <vector>

#include "app/config.h"
#include "app/guardian_timings.h"
#include "base/error.h"

namespace kp {

// The installed executable for a data folder: <data>/app/<executable name>.
std::string installedTarget(const std::string& dataDir);

// Installs the running executable at target when it is newer than what is
// there (stopping a running player first), carries config.json over and
// starts the installed copy with the same arguments. No error: the guardian
// ends with 0 (a player runs or was started from target). An error: the
// guardian carries on from where it runs.
Status installAndRun(const std::string& exe, const std::string& target,
                     const std::vector<std::string>& arguments, const Config& cfg,
                     const GuardianTimings& timings);

}  // namespace kp
