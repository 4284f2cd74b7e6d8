// The supervisor: runs the worker, acts on its exit code, restarts it after
// crashes with growing pauses, installs a downloaded release, and confirms or
// takes back an update on trial.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/guardian_timings.h"
#include "app/options.h"
#include "base/error.h"
#include "platform/supervised_process.h"

namespace kp {

// The worker ended by the system while it shuts down (Windows).
inline constexpr int64_t kExitSystemShutdown = 0x40010004;

// The exit code of a finished wait: 0 for a clean exit, the exit status
// (read as an unsigned 32-bit number) otherwise, -1 when the wait failed or
// the process has no exit status (ended by a signal).
int64_t exitCodeOf(const Result<os::ExitStatus>& wait);

// Runs until the guardian should end; returns its exit code (0 or 3).
int supervise(const std::string& exe, const std::vector<std::string>& arguments, bool installed,
              const options& opts, const Config& cfg, const GuardianTimings& timings);

// After a release was installed as the trial copy (exe is the installed
// copy): starts the trial copy as a guardian and waits until its player
// answers with the version on trial. True when this guardian should end;
// false when it should go on supervising: the trial copy could not be started
// (the trial is resumed at the next start), or it ended or never answered
// with its version (its processes are ended, the version is blocked).
bool handOverAfterUpdate(const std::string& exe, const std::vector<std::string>& arguments,
                         const std::string& dataDir, int64_t port, const GuardianTimings& timings);

}  // namespace kp
