// The parts of OutputFile that are the same on every system.
#include "platform/output_file.h"

namespace kp::os {

OutputFile::~OutputFile() { (void)close(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), diskFull_(other.diskFull_) {
  other.handle_ = kInvalid;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    diskFull_ = other.diskFull_;
    other.handle_ = kInvalid;
  }
  return *this;
}

}  // namespace kp::os
