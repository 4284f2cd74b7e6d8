// Re-keys a built player: writes a release public key into the marked key
// slot of an executable file (see update/release_key.cpp), so that a test can
// run a real player that trusts a throw-away key.
#pragma once

#include <fstream>
#include <string>

#include "base/fs.h"

namespace kp::testing {

// Writes keyText into the slot; false unless the marker occurs exactly once.
inline bool stampReleaseKey(const std::string& exe, const std::string& keyText) {
  const std::string marker = std::string("KovalendraPlayer release key") + ":";
  const size_t slot = 64;
  if (keyText.size() > slot) return false;
  std::string bytes;
  if (!readFile(exe, &bytes)) return false;
  size_t at = bytes.find(marker);
  if (at == std::string::npos || bytes.find(marker, at + 1) != std::string::npos) return false;
  std::string value = keyText;
  value.resize(slot, '\0');
  bytes.replace(at + marker.size(), slot, value);
  std::ofstream out(fsPath(exe), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace kp::testing
