// Helpers shared by the tests: temporary folders, files, the player binary.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "platform/names.h"
#include "platform/os.h"

namespace kp::testing {

// A fresh folder removed again at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    path_ = base / ("kp-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return pathUtf8(path_); }
  std::string file(const std::string& name) const { return joinPath(str(), name); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether a file or folder exists at a UTF-8 path.
inline bool exists(const std::string& path) { return std::filesystem::exists(fsPath(path)); }

// Sets environment variables (nullopt: removes them) for the life of the
// guard, then restores what they were, the last one set first.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) os::setEnv(it->first, it->second);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, os::getEnv(name));
    os::setEnv(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(fsPath(path).parent_path());
  std::ofstream f(fsPath(path), std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string readText(const std::string& path) {
  std::string s;
  readFile(path, &s);
  return s;
}

// The player executable built beside the test binary.
inline std::string playerExe() {
  auto dir = fsPath(os::executablePath()).parent_path();
  return pathUtf8(dir / fsPath(names::kExeName));
}

// The test helper program built beside the test binary (testing/child_main.cpp).
inline std::string childExe() {
  auto dir = fsPath(os::executablePath()).parent_path();
  return pathUtf8(dir / fsPath(std::string("kp_test_child") + std::string(names::kExeSuffix)));
}

}  // namespace kp::testing
