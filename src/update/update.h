// The worker's side of self-update: it looks for a newer signed release,
// downloads and verifies it into the update folder, tells the screen, and
// stops the worker with exit code 10 at a moment that does not disturb the
// showing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/app.h"
#include "base/error.h"
#include "platform/files.h"

namespace kp {

// The waits of the update loop; tests shorten them.
struct UpdateTimings {
  std::chrono::milliseconds firstCheckCap =
      std::chrono::seconds(30);  // first check at most this late
  std::chrono::milliseconds restartPoll = std::chrono::seconds(30);  // tests of a permitted restart
  std::chrono::milliseconds defaultInterval = std::chrono::hours(6);  // update_check_sec <= 0
  // One release download at most; a slower one is dropped and resumed at the
  // next check, so that a newer release published meanwhile is still seen.
  std::chrono::milliseconds releaseDeadline = std::chrono::minutes(30);
};

// What a check needs beyond the App.
struct UpdateEnv {
  std::string releaseKey;          // Base64 public key the releases must be signed with
  std::string ownVersion;          // the running program's version
  std::function<TimePoint()> now;  // the computer's clock
  UpdateTimings timings;
  // The data disk as the release download sees it; empty: the real disk.
  std::function<Result<os::DiskSpace>(const std::string& folder)> diskSpace;

  // The program's own: the built-in key, its version, the system clock.
  static UpdateEnv production();
};

// The text shown on the screen while a downloaded release waits.
std::string readyNote(const std::string& version);

// Runs until the stop token trips or the worker has been stopped for an
// update (exit code 10).
void updateLoop(App& app, std::stop_token stop);
void updateLoop(App& app, std::stop_token stop, const UpdateEnv& env);

// One check; true when a verified release is pending and the worker may stop
// for it.
bool checkUpdate(App& app, std::stop_token stop, const UpdateEnv& env);

// Whether a restart for a ready release is permitted now: when configured to
// update at once, for an urgent release, when nothing is shown (no device
// token or no items), or in the night window at the point.
bool canRestartNow(App& app, const UpdateEnv& env);

// Whether the time falls between 03:00 and 04:59:59 in the zone (an empty or
// unknown zone: the computer's local time).
bool nightWindow(TimePoint t, const std::string& zone);

void setUpdateNote(App& app, const std::string& text);

// The size in bytes; 0 when the file cannot be examined.
int64_t fileSize(const std::string& path);

// <data>/update/pending.exe and <data>/update/pending.json.
std::pair<std::string, std::string> pendingPaths(const std::string& dataDir);

// <data>/update/pending.part.json: which release pending.exe.part belongs to.
std::string partRecordPath(const std::string& dataDir);

// Removes pending.exe, pending.exe.part, their records and the count of
// failed installations; errors are ignored.
void dropPending(const std::string& dataDir);

// The version in blocked.json; empty when it cannot be read.
std::string blockedVersion(const std::string& dataDir);

}  // namespace kp
