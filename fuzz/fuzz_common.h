// Shared set-up of the fuzz entry points: a quiet logger and a private
// configuration folder, so that no input writes anything that matters.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/os.h"

namespace kp::fuzz {

inline void quietProcess() {
  log::setConsoleEnabled(false);
  auto dir = std::filesystem::temp_directory_path() / ("kp-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  os::setEnv("XDG_CONFIG_HOME", dir.string());
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that must hold for every input.
inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace kp::fuzz
