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

// Replaces dest by a copy of source without writing dest in place: the copy
// goes to dest + ".new", dest is renamed to dest + ".old", the copy is renamed
// to dest (and ".old" back to dest when that fails).
Status replaceExe(const std::string& source, const std::string& dest);
// The same with the renames made by rename (tests make it fail).
Status replaceExe(const std::string& source, const std::string& dest, const RenameFn& rename);

}  // namespace kp
