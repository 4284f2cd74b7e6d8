// UTF-8 paths on every system: std::filesystem::path built from and turned
// back into UTF-8 text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kp {

inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string pathUtf8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Joins a file name to a folder.
inline std::string joinPath(std::string_view dir, std::string_view name) {
  return pathUtf8(fsPath(dir) / fsPath(name));
}

// Reads a whole file; false when it cannot be read.
bool readFile(const std::string& path, std::string* out);

}  // namespace kp
