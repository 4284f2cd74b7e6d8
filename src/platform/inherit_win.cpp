/*
 * Clears the socket handle's inherit flag, so CreateProcess does not pass it on.
 */
#include <winsock2.h>
#include <windows.h>

#include "platform/inherit.h"

namespace kp::os {

void keepFromChildren(uintptr_t nativeSocket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(nativeSocket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace kp::os
