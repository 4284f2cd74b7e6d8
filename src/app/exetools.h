// Versions of executables and the rename-based replacement of an executable
// that may be running.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace kp {

// The version that the executable at path prints for "--selfcheck" (run
// hidden, killed after the time limit), when it matches the version pattern;
// empty otherwise.
std::string versionOf(const std::string& path,
                      std::chrono::milliseconds timeLimit = std::chrono::seconds(20));

// 1 when a is newer than b, -1 when older, 0 when equal. Parts are compared as
// decimal integers; a missing part or one that is not a valid integer is 0.
int cmpVersion(const std::string& a, const std::string& b);

// Whether every dot-separated part of a version is a decimal integer that fits
// in 64 bits (a part that does not counts as 0 in comparisons).
bool versionPartsFit(const std::string& v);

// Copies source to dest and flushes dest to the disk.
Status copyFile(const std::string& source, const std::string& dest);

// A rename that replaces an existing target.
using RenameFn = std::function<Status(const std::string& from, const std::string& to)>;

// Replaces dest by a copy of source so that dest names a complete executable
// at every instant: the copy goes to dest + ".new" and is flushed, the
// previous file is copied to dest + ".old", and the copy is renamed over
// dest. Where the
// system refuses to rename over dest (a running executable on Windows), dest
// is moved aside to ".old" first and the copy follows at once; a power cut
// between the two is what repairExe mends at the next start.
Status replaceExe(const std::string& source, const std::string& dest);
// The same with the renames made by rename (tests make it fail).
Status replaceExe(const std::string& source, const std::string& dest, const RenameFn& rename);

// Puts an executable back at dest when an interrupted replacement left none
// there: dest + ".old" (the previous, known to run) when present, else
// dest + ".new" (complete: it is flushed before any rename). Logs what it
// did. True when dest was missing and has been put back.
bool repairExe(const std::string& dest);

}  // namespace kp
