// Makes a copy of a built player carry another version: writes the version
// into the marked version slot of the executable (see app/globals.cpp).
#pragma once

#include <fstream>
#include <string>

#include "base/fs.h"

namespace kp::testing {

// False unless the marker occurs exactly once and the version fits.
inline bool stampVersion(const std::string& exe, const std::string& version) {
  const std::string marker = std::string("KovalendraPlayer version") + ":";
  const size_t slot = 24;
  if (version.size() > slot) return false;
  std::string bytes;
  if (!readFile(exe, &bytes)) return false;
  size_t at = bytes.find(marker);
  if (at == std::string::npos || bytes.find(marker, at + 1) != std::string::npos) return false;
  std::string value = version;
  value.resize(slot, '\0');
  bytes.replace(at + marker.size(), slot, value);
  std::ofstream out(fsPath(exe), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace kp::testing
