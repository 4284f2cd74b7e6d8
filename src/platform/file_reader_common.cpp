// The parts of FileReader that are the same on every system.
#include <utility>

#include "platform/file_reader.h"

namespace kp::os {

FileReader::~FileReader() { close(); }

FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)),
      size_(other.size_),
      mtime_(other.mtime_),
      name_(std::move(other.name_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
    size_ = other.size_;
    mtime_ = other.mtime_;
    name_ = std::move(other.name_);
  }
  return *this;
}

}  // namespace kp::os
