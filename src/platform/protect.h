// Per-user protection of a secret at rest (the device token). Raw bytes in and
// out; callers that store the result as text encode it themselves.
//
// Windows: the data protection API in the current user's scope.
// Linux: AES-256-GCM with a random key of this user, created on first use as
// <configuration folder>/KovalendraPlayer/device.key (folder 0700, file 0600).
// A protected blob is one version byte, a 12-byte nonce, the ciphertext and
// a 16-byte tag.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kp::os {

// Protects plain bytes for this user. May create the user's key (Linux).
Result<std::string> protectSecret(std::string_view plain);

// Gives back the plain bytes of a blob made by protectSecret for this user.
// A damaged or foreign blob, or a missing key, is an error; nothing is created.
Result<std::string> unprotectSecret(std::string_view blob);

// Whether the bytes have the form of a protected blob of this system, so that
// a failure to open them means another user or a lost key rather than text
// that was never protected.
bool looksProtected(std::string_view blob);

// Removes this user's key (Linux: the key file, and its folder when that is
// left empty); nothing to do on Windows. A missing key is no error.
Status removeProtectionKey();

}  // namespace kp::os
