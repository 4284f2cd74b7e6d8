// The one place where libgcrypt is initialised. Every user of libgcrypt calls
// ensureGcrypt() before its first libgcrypt call; the first call initialises
// the library, later calls (from any thread) return at once.
#pragma once

namespace kp {

void ensureGcrypt();

}  // namespace kp
