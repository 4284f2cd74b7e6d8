// The release public key of this build (build setting KP_RELEASE_KEY).
//
// The key text sits in a marked slot (base/slot.h), so that a finished
// executable can be re-keyed by overwriting the slot (the tests do this to
// make a player that trusts a throw-away key).
#include <cstddef>

#include "base/buildinfo.h"
#include "base/slot.h"
#include "update/release.h"

namespace kp {

namespace {

#define KP_RELEASE_KEY_MARKER "KovalendraPlayer release key:"
constexpr size_t kSlotSize = 64;
constexpr size_t kMarkerSize = sizeof KP_RELEASE_KEY_MARKER - 1;

static_assert(sizeof KP_RELEASE_KEY - 1 <= kSlotSize, "KP_RELEASE_KEY is too long");

}  // namespace

extern "C" {
// Marker, then the key text padded with NUL bytes to the slot size.
extern volatile const char kp_release_key_slot[kMarkerSize + kSlotSize + 1];
volatile const char kp_release_key_slot[kMarkerSize + kSlotSize + 1] =
    KP_RELEASE_KEY_MARKER KP_RELEASE_KEY;
}

std::string releaseKeyText() { return slotText(kp_release_key_slot, kMarkerSize, kSlotSize); }

}  // namespace kp
