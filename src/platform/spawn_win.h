// Starting a program on Windows with nothing of this process: its standard
// streams go to the null device, which is the only handle it inherits (apart
// from an error stream the caller gives it).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace kp::os {

// Starts program with args (quoted into one command line) and the extra
// creation flags. The caller owns both handles of the result. An inheritable
// errorOut becomes the child's error stream instead of the null device, and
// is then the one other handle that it inherits.
Result<PROCESS_INFORMATION> startWithNullStreams(const std::string& program,
                                                 const std::vector<std::string>& args, DWORD flags,
                                                 HANDLE errorOut = nullptr);

}  // namespace kp::os
