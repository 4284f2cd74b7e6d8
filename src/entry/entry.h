// Process entry: options, data folder, log, configuration, role dispatch.
#pragma once

#include <string>
#include <vector>

#include "app/guardian_timings.h"
#include "base/error.h"
#include "platform/os.h"

namespace kp {

// Runs the process with the arguments that follow the program name and
// returns its exit code.
int runMain(const std::vector<std::string>& args);
// The same with the guardian's waits given (the quick player's shorter ones).
int runMain(const std::vector<std::string>& args, const GuardianTimings& timings);

// The default data folder (before it is made absolute).
std::string defaultDataDir();

// Opens the log for appending; with rotate, a file above 5 MiB is first
// moved to path + ".old". Returns nothing when the file cannot be opened.
std::optional<os::AppendFile> openLog(const std::string& path, bool rotate);

// Makes a folder absolute relative to the working folder; unchanged on failure.
std::string absolutePath(const std::string& dir);

inline constexpr uint64_t kLogRotateBytes = 5242880;

}  // namespace kp
