// Starting a program on Windows with nothing of this process: its standard
// streams go to the null device, which is the only handle it inherits.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace kp::os {

// Starts program with args (quoted into one command line) and the extra
// creation flags. The caller owns both handles of the result.
Result<PROCESS_INFORMATION> startWithNullStreams(const std::string& program,
                                                 const std::vector<std::string>& args, DWORD flags);

}  // namespace kp::os
