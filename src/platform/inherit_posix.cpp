/*
 * Sets close-on-exec, so a forked child loses the socket at exec.
 */
#include <fcntl.h>

#include "platform/inherit.h"

namespace kp::os {

void keepFromChildren(uintptr_t nativeSocket) {
  int fd = static_cast<int>(nativeSocket);
  int flags = ::fcntl(fd, F_GETFD);
  // Other flags are kept; a failed read changes nothing.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace kp::os
