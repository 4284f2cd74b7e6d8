// Ed25519 signatures (RFC 8032, plain: no pre-hashing, no context) through
// libgcrypt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kp::ed25519 {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// The public key (32 bytes) of a private key seed (32 bytes).
Result<std::string> publicKeyOf(std::string_view seed);

// A fresh private key seed from the cryptographic generator.
std::string newSeed();

// The 64-byte signature of message by the key with that seed.
Result<std::string> sign(std::string_view seed, std::string_view message);

// Whether signature is a valid signature of message by publicKey. Keys and
// signatures of the wrong length are not valid.
bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace kp::ed25519
