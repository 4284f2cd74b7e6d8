#include "base/gcrypt_init.h"

#include <gcrypt.h>

#include <mutex>

namespace kp {

void ensureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Another component of the process may have finished the set-up already.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    // gcry_check_version must come first. A runtime library older than the
    // headers cannot happen with the packaged library (and the Windows build
    // links it statically), so the version is only used to initialise.
    gcry_check_version(nullptr);
    // The program keeps no long-lived secret in libgcrypt's memory; secure
    // memory would need locked pages that an ordinary user may not have.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace kp
