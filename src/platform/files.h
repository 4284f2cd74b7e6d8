// File operations whose details differ by system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kp::os {

// Creates or truncates the file (mode 0644), writes the data and flushes it
// to the disk before returning.
Status writeFileSynced(const std::string& path, std::string_view data);

// Renames from onto to, replacing an existing file, and makes the rename
// durable where the system allows (a failure to is logged, see syncFolder).
Status replaceFile(const std::string& from, const std::string& to);

// Creates a folder with its missing parents (permission 0755 less the
// umask) and makes every new name durable: the parent of each folder created
// is flushed to the disk, so that a power cut right after a first start
// cannot lose a folder whose files were flushed.
Status createFolders(const std::string& path);

// Flushes the names in a folder (entries created, renamed or removed) to the
// disk. A failure is logged ("папка %s не сохранена на диск: %v") and
// returned. Windows: nothing to do (the file system journals names).
Status syncFolder(const std::string& path);

// Tests: runs instead of the system's flush of every folder synced, with the
// folder's path; returns 0 or an errno value to report. Empty: the system's.
void setFolderSyncHookForTest(std::function<int(const std::string&)> hook);
// Copies the bytes of source to dest (created or truncated; mode 0755 where
// the system has modes) and flushes dest to the disk. When the copying fails
// dest is removed; when only the flush or the close fails it stays.
Status copyFileSynced(const std::string& source, const std::string& dest);

// Creates a new file that only its owner may read (mode 0600 where the system
// has modes) with the data, flushed to the disk. Fails when the file exists.
Status createPrivateFile(const std::string& path, std::string_view data);

// Whether the two paths name the same existing file (device and file number
// on Linux, volume serial number and file index on Windows).
bool sameFile(const std::string& a, const std::string& b);

// The disk that holds a folder: its size and the bytes that this user may
// still write to it.
struct DiskSpace {
  int64_t capacity = 0;
  int64_t available = 0;
};
Result<DiskSpace> diskSpace(const std::string& folder);

// The computer's host name; empty when unknown.
std::string hostName();

}  // namespace kp::os
