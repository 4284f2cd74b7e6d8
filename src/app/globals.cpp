/*
 * Builds the record of program-wide values on the first call of globals() and hands out that same
 * record afterwards. The version travels from KP_VERSION into a marked slot of the executable, and
 * programVersion reads it back from there for the version and user agent fields.
 */
#include "app/globals.h"

#include "base/buildinfo.h"
#include "base/slot.h"
#include "platform/names.h"

namespace kp {

namespace {

#define KP_VERSION_MARKER "KovalendraPlayer version:"
constexpr size_t kVersionSlot = 24;
constexpr size_t kVersionMarkerSize = sizeof KP_VERSION_MARKER - 1;
static_assert(sizeof KP_VERSION - 1 <= kVersionSlot, "KP_VERSION is too long");

}  // namespace

extern "C" {
// Marker, then the version padded with NUL bytes to the slot size (see
// base/slot.h).
extern volatile const char kp_version_slot[kVersionMarkerSize + kVersionSlot + 1];
// volatile makes the program read the slot's bytes at run time instead of using the text known at
// compile time.
volatile const char kp_version_slot[kVersionMarkerSize + kVersionSlot + 1] =
    KP_VERSION_MARKER KP_VERSION;
}

std::string programVersion() { return slotText(kp_version_slot, kVersionMarkerSize, kVersionSlot); }

const Globals& globals() {
  // Never deleted, so the record stays usable during static destruction.
  static const Globals* g = [] {
    auto* x = new Globals;
    x->version = programVersion();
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
