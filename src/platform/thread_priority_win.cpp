#include <windows.h>

#include "platform/thread_priority.h"

namespace kp::os {

void lowerThreadPriority() {
  // Background mode lowers the disk and memory priority too; where it is
  // refused, the lowest CPU priority still applies.
  if (!SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN))
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
}

}  // namespace kp::os
