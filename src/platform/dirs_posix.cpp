#include "base/fs.h"
#include "platform/dirs.h"
#include "platform/os.h"

namespace kp::os {

std::optional<std::string> userDataHome() {
  if (auto x = getEnv("XDG_DATA_HOME"); x && !x->empty()) return x;
  if (auto h = getEnv("HOME"); h && !h->empty()) return joinPath(*h, ".local/share");
  return std::nullopt;
}

std::optional<std::string> userConfigHome() {
  if (auto x = getEnv("XDG_CONFIG_HOME"); x && !x->empty()) return x;
  if (auto h = getEnv("HOME"); h && !h->empty()) return joinPath(*h, ".config");
  return std::nullopt;
}

}  // namespace kp::os
