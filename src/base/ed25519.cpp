#include "base/ed25519.h"

#include <gcrypt.h>

#include "base/gcrypt_init.h"

namespace kp::ed25519 {

namespace {

// Owns one S-expression.
struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }
};

Error gcryError(const char* what, gcry_error_t err) {
  return Error{std::string(what) + ": " + gcry_strerror(err)};
}

// The message as libgcrypt's EdDSA takes it: the bytes themselves, hashed
// inside the algorithm with SHA-512 as Ed25519 prescribes.
gcry_error_t buildData(Sexp* out, std::string_view message) {
  return gcry_sexp_build(&out->s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                         static_cast<int>(message.size()), message.data());
}

gcry_error_t buildPrivate(Sexp* out, std::string_view seed) {
  return gcry_sexp_build(&out->s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                         static_cast<int>(seed.size()), seed.data());
}

// The bytes of the named element of an S-expression, or "".
std::string tokenBytes(gcry_sexp_t s, const char* name) {
  gcry_sexp_t t = gcry_sexp_find_token(s, name, 0);
  if (!t) return {};
  size_t n = 0;
  const char* p = gcry_sexp_nth_data(t, 1, &n);
  std::string out = p ? std::string(p, n) : std::string();
  gcry_sexp_release(t);
  return out;
}

}  // namespace

Result<std::string> publicKeyOf(std::string_view seed) {
  if (seed.size() != kSeedSize) return Error{"private key: wrong length"};
  ensureGcrypt();
  Sexp key;
  if (auto err = buildPrivate(&key, seed)) return gcryError("private key", err);
  gcry_ctx_t ctx = nullptr;
  if (auto err = gcry_mpi_ec_new(&ctx, key.s, nullptr)) return gcryError("private key", err);
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (!q) return Error{"private key: no public point"};
  unsigned int bits = 0;
  const void* p =
      gcry_mpi_get_flag(q, GCRYMPI_FLAG_OPAQUE) ? gcry_mpi_get_opaque(q, &bits) : nullptr;
  std::string out = p ? std::string(static_cast<const char*>(p), (bits + 7) / 8) : std::string();
  gcry_mpi_release(q);
  if (out.size() != kPublicKeySize) return Error{"private key: unexpected public key form"};
  return out;
}

std::string newSeed() {
  ensureGcrypt();
  std::string seed(kSeedSize, '\0');
  gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
  return seed;
}

Result<std::string> sign(std::string_view seed, std::string_view message) {
  if (seed.size() != kSeedSize) return Error{"private key: wrong length"};
  ensureGcrypt();
  Sexp key, data, sig;
  if (auto err = buildPrivate(&key, seed)) return gcryError("private key", err);
  if (auto err = buildData(&data, message)) return gcryError("message", err);
  if (auto err = gcry_pk_sign(&sig.s, data.s, key.s)) return gcryError("sign", err);
  // r and s are 32 bytes each in the EdDSA encoding.
  std::string r = tokenBytes(sig.s, "r"), s = tokenBytes(sig.s, "s");
  if (r.size() != 32 || s.size() != 32) return Error{"sign: unexpected signature form"};
  return r + s;
}

bool verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  ensureGcrypt();
  Sexp key, data, sig;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()))
    return false;
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32))
    return false;
  if (buildData(&data, message)) return false;
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

}  // namespace kp::ed25519
