// File operations whose details differ by system.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kp::os {

// Creates or truncates the file (mode 0644), writes the data and flushes it
// to the disk before returning.
Status writeFileSynced(const std::string& path, std::string_view data);

// Renames from onto to, replacing an existing file, and makes the rename
// durable where the system allows.
Status replaceFile(const std::string& from, const std::string& to);

// Whether the two paths name the same existing file (device and file number
// on Linux, volume serial number and file index on Windows).
bool sameFile(const std::string& a, const std::string& b);

// The computer's host name; empty when unknown.
std::string hostName();

}  // namespace kp::os
