#include "guardian/guardian.h"

#include "platform/log.h"

namespace kp {

// The guardian (installation, autostart, supervision, updates) and the
// uninstall routine are not part of this build yet. They say so and fail
// rather than pretend to work; start the worker with -worker meanwhile.
int runGuardian(const std::string&, const std::vector<std::string>&, const options&, const Config&) {
  logLine("хранитель в этой сборке не поддерживается, запустите с -worker");
  return 1;
}

int runUninstall(const std::string&, const options&) {
  logLine("удаление в этой сборке не поддерживается");
  return 1;
}

}  // namespace kp
