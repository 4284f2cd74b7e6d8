#include "platform/browsers.h"
#include "platform/names.h"
#include "platform/processes.h"

namespace kp::os {

std::vector<std::string> browserCandidates() {
  std::vector<std::string> out;
  for (std::string_view command : names::kBrowserCommands) {
    std::string file = searchPath(std::string(command));
    if (!file.empty()) out.push_back(file);
  }
  return out;
}

std::string appPath(const std::string&) { return {}; }

}  // namespace kp::os
