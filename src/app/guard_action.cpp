/*
 * Logs a guard's line first, since noting it moves the string away.
 */
#include "app/guard_action.h"

#include <utility>

#include "platform/log.h"

namespace kp {

void guardAction(App& app, std::string line) {
  logLine(line);
  app.activity.noteGuard(Clock::now(), std::move(line));
}

}  // namespace kp
