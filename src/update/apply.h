// Installing a downloaded release over the installed executable, its trial
// and its end: confirmation after the trial window, or rollback and a block.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kp {

// applied.json: the trial marker. Only its existence is tested; the other
// members are for people reading the folder.
struct appliedInfo {
  std::string version;  // the version installed
  std::string prev;     // the version it replaced
  std::string at;       // when, local time with offset (RFC 3339)
};

// failed.json: failed trial launches of one release in a row.
struct failedInfo {
  std::string version;
  int64_t fails = 0;
};

std::string appliedPath(const std::string& dataDir);
std::string failedPath(const std::string& dataDir);

// Installs the pending release over exe: verified again, launched once with
// --selfcheck (up to three times), put in place by renames, applied.json
// written. Gives true when the release was installed; the caller then starts
// exe anew. An error says why a pending release was not installed.
Result<bool> applyPending(const std::string& dataDir, const std::string& exe);
// The same with the release key given as Base64 text instead of the one
// built into the program.
Result<bool> applyPendingWithKey(const std::string& dataDir, const std::string& exe,
                                 const std::string& releaseKey);

// Ends a trial successfully: applied.json and exe + ".old" are removed.
void confirmUpdate(const std::string& dataDir, const std::string& exe);

// Puts exe + ".old" back in place of exe (which becomes exe + ".bad"), blocks
// the version that ran and removes the trial marker. The version is the
// running program's own unless given.
Status rollback(const std::string& dataDir, const std::string& exe);
Status rollback(const std::string& dataDir, const std::string& exe, const std::string& badVersion);

// Removes exe + ".bad" and exe + ".new", and exe + ".old" unless a trial runs.
void cleanupLeftovers(const std::string& exe, const std::string& dataDir);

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
