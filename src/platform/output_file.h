// A file written piece by piece (downloads): opened truncated or for
// appending, flushed to the disk on request. One implementation per system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kp::os {

class OutputFile {
 public:
  enum class Mode { Truncate, Append };

  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens (creating with mode 0644 when missing).
  static Result<OutputFile> open(const std::string& path, Mode mode);
  bool isOpen() const { return handle_ != kInvalid; }
  // Writes all of data.
  Status write(std::string_view data);
  // Whether the last failed write found the disk full (or the user's quota
  // used up).
  bool diskFull() const { return diskFull_; }
  // Makes the written data durable.
  Status sync();
  Status close();

 private:
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
  std::string path_;
  bool diskFull_ = false;
};

}  // namespace kp::os
