#include "base/random.h"

#include <gcrypt.h>

#include <cstring>

#include "base/gcrypt_init.h"

namespace kp {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  ensureGcrypt();
  gcry_randomize(out.data(), n, GCRY_STRONG_RANDOM);
  return out;
}

uint64_t randomUniform(uint64_t bound) {
  if (bound <= 1) return 0;
  // 2^64 mod bound: the values below it are the incomplete last round of
  // [0, bound) and are drawn again, so every remainder is equally likely.
  const uint64_t reject = (0 - bound) % bound;
  ensureGcrypt();
  for (;;) {
    uint64_t r = 0;
    gcry_randomize(&r, sizeof r, GCRY_STRONG_RANDOM);
    if (r >= reject) return r % bound;
  }
}

}  // namespace kp
