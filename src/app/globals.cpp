#include "app/globals.h"

#include "base/buildinfo.h"
#include "platform/names.h"

namespace kp {

const Globals& globals() {
  static const Globals* g = [] {
    auto* x = new Globals;
    x->version = KP_VERSION;
    x->userAgent =
        std::string(names::kProduct) + "-" + std::string(names::kUserAgentWord) + "/" + x->version;
    x->hostNameFilter = std::regex("[^A-Za-z0-9-]+");
    x->edgeName = std::regex("msedge(\\.exe)?$", std::regex::icase);
    x->exitTypePattern = std::regex("\"exit_type\"\\s*:\\s*\"[^\"]*\"");
    x->cleanExitPattern = std::regex("\"exited_cleanly\"\\s*:\\s*false");
    x->versionPattern = std::regex("^\\d+(\\.\\d+){1,3}$");
    x->extensionPattern = std::regex("^\\.[a-z0-9]{1,5}$");
    return x;
  }();
  return *g;
}

}  // namespace kp
