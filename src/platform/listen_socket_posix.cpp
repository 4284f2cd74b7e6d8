#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/listen_socket.h"

namespace kp::os {

Status prepareListenSocket(uintptr_t nativeSocket, bool) {
  // Only lets the bind reuse a port whose old connections sit in TIME_WAIT;
  // Linux still refuses a second listener on a port that is in use, which is
  // all that exclusive use asks for.
  int one = 1;
  if (::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Error{std::string("setsockopt: ") + std::strerror(errno)};
  return {};
}

std::string socketErrorText(int code) { return std::strerror(code); }

}  // namespace kp::os
