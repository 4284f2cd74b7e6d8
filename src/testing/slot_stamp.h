// Gives a copy of a built player other build values: writes into the marked
// slots of the executable (see base/slot.h) its version or the release public
// key it trusts, so that tests run real players of other versions and keys
// without other builds.
#pragma once

#include <fstream>
#include <string>

#include "base/fs.h"

namespace kp::testing {

// Writes value into the slot after marker; false unless the marker occurs
// exactly once and the value fits.
inline bool stampSlot(const std::string& exe, const std::string& marker, size_t slot,
                      const std::string& value) {
  if (value.size() > slot) return false;
  std::string bytes;
  if (!readFile(exe, &bytes)) return false;
  size_t at = bytes.find(marker);
  if (at == std::string::npos || bytes.find(marker, at + 1) != std::string::npos) return false;
  std::string padded = value;
  padded.resize(slot, '\0');
  bytes.replace(at + marker.size(), slot, padded);
  std::ofstream out(fsPath(exe), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// The marker texts are put together here so that this header's own bytes
// never carry them whole.
inline bool stampVersion(const std::string& exe, const std::string& version) {
  return stampSlot(exe, std::string("KovalendraPlayer version") + ":", 24, version);
}

inline bool stampReleaseKey(const std::string& exe, const std::string& keyText) {
  return stampSlot(exe, std::string("KovalendraPlayer release key") + ":", 64, keyText);
}

}  // namespace kp::testing
