/*
 * Holds one modifiable timings record for the whole process, built on first use.
 */
#include "app/guardian_timings.h"

namespace kp {

GuardianTimings& guardianTimings() {
  static GuardianTimings t;
  return t;
}

}  // namespace kp
