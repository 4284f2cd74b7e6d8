// Small operating-system facilities used by the process entry and the logger.
// One implementation per system: os_posix.cpp, os_win.cpp. All strings are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kp::os {

// Full path of the running executable; empty when it cannot be determined.
std::string executablePath();

// The value of an environment variable; nullopt when it is not defined.
std::optional<std::string> getEnv(const std::string& name);
// Sets (or, with nullopt, removes) an environment variable of this process.
void setEnv(const std::string& name, const std::optional<std::string>& value);

// The process arguments after the program name, in UTF-8. On Windows they are
// read from the wide command line; elsewhere argv is taken as it is.
std::vector<std::string> processArgs(int argc, char** argv);

// Writes the whole buffer to standard output / standard error. Returns false
// on any failure (a windowed process may have no such stream).
bool writeStdout(const char* data, size_t size);
bool writeStderr(const char* data, size_t size);

// Local broken-down time of a Unix time (seconds).
std::tm localTime(std::time_t t);

// A file opened for appending; every write goes to the end of the file in one
// system call, so records of two processes never interleave.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens (creating with mode 0644 when missing) for appending.
  static Result<AppendFile> open(const std::string& path);
  bool isOpen() const { return handle_ != kInvalid; }
  bool write(const char* data, size_t size);
  void close();

 private:
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
};

// Linux: raises the soft limit of open files to the hard limit, so that the
// local server's connections cannot run the process out of descriptors at
// the usual soft limit of 1024. Returns the limit in force afterwards, 0 when
// the system has none that matters (Windows: sockets are not counted).
int64_t raiseOpenFileLimit();
// The limit of open files in force (the soft limit), 0 when there is none.
int64_t openFileLimit();

// Text of the last system error, for messages.
std::string lastErrorText();

}  // namespace kp::os
