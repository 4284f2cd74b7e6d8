#include "worker/worker.h"

#include "base/log.h"

namespace kp {

int runWorker(const std::string&, const options&, const Config&) {
  logLine("процесс показа в этой сборке не поддерживается");
  return 1;
}

}  // namespace kp
