// Releases of the player: the manifest that announces one, the signed message
// and its check against the release key, and the records of the update folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kp {

// The manifest (version.json) at the update address.
struct updateManifest {
  std::string version;
  std::string sha256;
  std::string url;
  std::string sig;
  bool urgent = false;
};

// <data>/update/pending.json: a downloaded and verified release.
struct pendingInfo {
  std::string version;
  std::string sha256;
  std::string sig;
};

// <data>/update/blocked.json: the one version that is never installed again.
struct blockedInfo {
  std::string version;
};

// The first line of every signed release message; the signing tool uses the
// same constant.
inline constexpr std::string_view kReleaseContext = "KovalendraPlayer release";

// The message a release signature covers: the context line, the version and
// the digest in lower case, each followed by a line feed.
std::string releaseMessage(std::string_view version, std::string_view sha256);

// The release public key this build trusts, as standard Base64 (empty when
// the build carries none).
std::string releaseKeyText();

// Checks sig over the release message with the given key text.
Status verifySignatureWithKey(std::string_view keyText, std::string_view version,
                              std::string_view sha256, std::string_view sig);
// The same with the key built into the program.
Status verifySignature(std::string_view version, std::string_view sha256, std::string_view sig);

}  // namespace kp

template <>
struct kp::json::Fields<kp::updateManifest> {
  static constexpr auto list =
      std::make_tuple(field("version", &updateManifest::version),
                      field("sha256", &updateManifest::sha256), field("url", &updateManifest::url),
                      field("sig", &updateManifest::sig), field("urgent", &updateManifest::urgent));
};

template <>
struct kp::json::Fields<kp::pendingInfo> {
  static constexpr auto list =
      std::make_tuple(field("version", &pendingInfo::version),
                      field("sha256", &pendingInfo::sha256), field("sig", &pendingInfo::sig));
};

template <>
struct kp::json::Fields<kp::blockedInfo> {
  static constexpr auto list = std::make_tuple(field("version", &blockedInfo::version));
};
