#include <winsock2.h>

#include "platform/listen_socket.h"
#include "platform/wide_win.h"

namespace kp::os {

Status prepareListenSocket(uintptr_t nativeSocket) {
  // Without exclusive use another program could bind the same address with
  // SO_REUSEADDR and take over the port.
  BOOL one = TRUE;
  if (::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return Error{"setsockopt: " + winErrorText(static_cast<DWORD>(WSAGetLastError()))};
  return {};
}

std::string socketErrorText(int code) { return winErrorText(static_cast<DWORD>(code)); }

}  // namespace kp::os
