// Installing a downloaded release over the installed executable, its trial
// and its end: confirmation after the trial window, or rollback and a block.
#pragma once

#include <cstdint>
#include <string>

#include "app/guardian_timings.h"
#include "base/error.h"
#include "base/json.h"

namespace kp {

// applied.json: the trial marker. While it exists the release it names runs
// on trial from the trial copy beside the installed executable, which stays
// the previous version until the trial is confirmed; the other members are
// for people reading the folder.
struct appliedInfo {
  std::string version;  // the version on trial
  std::string prev;     // the version it is to replace
  std::string at;       // when, local time with offset (RFC 3339)
};

// failed.json: failed trial launches and interrupted trials of one release in
// a row.
struct failedInfo {
  std::string version;
  int64_t fails = 0;
};

// retry.json: installations of the pending release that failed (the trial
// copy or the marker could not be written); the worker does not stop for it
// again before notBeforeMs (Unix milliseconds).
struct retryInfo {
  std::string version;
  int64_t fails = 0;
  int64_t notBeforeMs = 0;
};

std::string appliedPath(const std::string& dataDir);
std::string failedPath(const std::string& dataDir);
std::string retryPath(const std::string& dataDir);

// Where a release runs on trial: beside the installed copy, so that it finds
// the same config.json, under a name of its own.
std::string trialExePath(const std::string& dataDir);
bool isTrialCopy(const std::string& exe, const std::string& dataDir);

// Installs the pending release as the trial copy: verified again, launched
// once with --selfcheck (up to three times), copied beside exe (the installed
// copy, which is not touched), applied.json written. Gives true when the
// trial copy is ready; the caller then starts it as a guardian. An error says
// why a pending release was not installed.
Result<bool> applyPending(const std::string& dataDir, const std::string& exe,
                          const GuardianTimings& timings);
// The same with the release key given as Base64 text instead of the one
// built into the program.
Result<bool> applyPendingWithKey(const std::string& dataDir, const std::string& exe,
                                 const std::string& releaseKey, const GuardianTimings& timings);

// Ends a trial successfully: the trial copy replaces exe (the installed copy)
// and applied.json is removed. Nothing to do, and no error, without a trial.
Status confirmUpdate(const std::string& dataDir, const std::string& exe);

// Ends a trial that failed: the version on trial (the running program's own
// unless given) is blocked, the marker and the trial copy removed; exe, the
// installed copy, is the previous version and must still be there.
Status rollback(const std::string& dataDir, const std::string& exe);
Status rollback(const std::string& dataDir, const std::string& exe, const std::string& badVersion);

// Removes exe + ".bad", exe + ".new" and exe + ".old", and the trial copy
// unless a trial runs.
void cleanupLeftovers(const std::string& exe, const std::string& dataDir);

// At the start of the installed copy: a trial whose marker is still there was
// cut short (power cut, crash of the trial's guardian). Counts it in
// failed.json and gives the version to try again, or empty when there is none
// or the third interruption has blocked it.
std::string interruptedTrial(const std::string& dataDir);

// Whether the worker may stop for the pending release of this version now,
// after earlier installations of it failed.
bool installDue(const std::string& dataDir, const std::string& version, int64_t nowMs);

}  // namespace kp

template <>
struct kp::json::Fields<kp::appliedInfo> {
  static constexpr auto list =
      std::make_tuple(field("version", &appliedInfo::version), field("prev", &appliedInfo::prev),
                      field("at", &appliedInfo::at));
};

template <>
struct kp::json::Fields<kp::failedInfo> {
  static constexpr auto list =
      std::make_tuple(field("version", &failedInfo::version), field("fails", &failedInfo::fails));
};

template <>
struct kp::json::Fields<kp::retryInfo> {
  static constexpr auto list =
      std::make_tuple(field("version", &retryInfo::version), field("fails", &retryInfo::fails),
                      field("not_before_ms", &retryInfo::notBeforeMs));
};
