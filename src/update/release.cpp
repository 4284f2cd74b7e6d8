/*
 * Builds the exact bytes a release signature covers and checks a signature over them, so that the
 * signing tool and the player agree on one message.
 */
#include "update/release.h"

#include "base/base64.h"
#include "base/ed25519.h"
#include "base/strings.h"

namespace kp {

std::string releaseMessage(std::string_view version, std::string_view sha256) {
  std::string m;
  m.append(kReleaseContext).push_back('\n');
  m.append(version).push_back('\n');
  // Lower-casing gives an upper-case digest the same signed bytes; the version goes in unchanged.
  m.append(toLowerAscii(sha256)).push_back('\n');
  return m;
}

Status verifySignatureWithKey(std::string_view keyText, std::string_view version,
                              std::string_view sha256, std::string_view sig) {
  if (keyText.empty()) return Error{"ключ обновлений не встроен в сборку"};
  auto key = base64Decode(keyText);
  if (!key || key->size() != ed25519::kPublicKeySize)
    return Error{"встроенный ключ обновлений повреждён"};
  // An undecodable signature and a mismatched one give this same error; key faults are reported
  // before it.
  const Error bad{"подпись обновления не прошла проверку"};
  auto signature = base64Decode(trimSpace(sig));
  if (!signature) return bad;
  if (!ed25519::verify(*key, releaseMessage(version, sha256), *signature)) return bad;
  return {};
}

Status verifySignature(std::string_view version, std::string_view sha256, std::string_view sig) {
  return verifySignatureWithKey(releaseKeyText(), version, sha256, sig);
}

}  // namespace kp
