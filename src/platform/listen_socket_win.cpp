#include <winsock2.h>

#include "platform/listen_socket.h"
#include "platform/wide_win.h"

namespace kp::os {

Status prepareListenSocket(uintptr_t nativeSocket, bool exclusive) {
  // Without exclusive use another program could bind the same address with
  // SO_REUSEADDR and take over the port. Without it, the system's default
  // still refuses a second plain bind while the port is held.
  if (!exclusive) return {};
  BOOL one = TRUE;
  if (::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return Error{"setsockopt: " + winErrorText(static_cast<DWORD>(WSAGetLastError()))};
  return {};
}

std::string socketErrorText(int code) { return winErrorText(static_cast<DWORD>(code)); }

}  // namespace kp::os
