// How much memory another process holds on its own, and how much the machine
// has left. One implementation per system: process_memory_posix.cpp,
// process_memory_win.cpp.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace kp::os {

// The process's own memory in bytes. Linux: its proportional set size (PSS,
// /proc/<pid>/smaps_rollup: shared pages counted in part), or its resident
// set (VmRSS) where the kernel has no such summary; Windows: its private
// bytes. An error when the process is gone or may not be read.
Result<uint64_t> processMemory(int64_t pid);

// The machine's physical memory in bytes: all of it, and what is available to
// new work without swapping (Linux: MemAvailable of /proc/meminfo; Windows:
// the available physical memory).
struct SystemMemory {
  uint64_t total = 0;
  uint64_t available = 0;
};
Result<SystemMemory> systemMemory();

}  // namespace kp::os
