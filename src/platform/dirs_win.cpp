#include "platform/dirs.h"
#include "platform/os.h"

namespace kp::os {

std::optional<std::string> userDataHome() { return std::nullopt; }

std::optional<std::string> userConfigHome() {
  if (auto a = getEnv("AppData"); a && !a->empty()) return a;
  return std::nullopt;
}

}  // namespace kp::os
