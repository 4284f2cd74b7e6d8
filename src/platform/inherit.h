// Keeping a socket out of the processes that this one starts: a child that
// inherits a listening socket keeps the port open after this process closes
// it (connections are then accepted by the system and never answered).
#pragma once

#include <cstdint>

namespace kp::os {

// Marks a socket as not inherited by child processes.
void keepFromChildren(uintptr_t nativeSocket);

}  // namespace kp::os
