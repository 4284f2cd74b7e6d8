// The parts of the OS helpers that are the same on every system.
#include "platform/os.h"

namespace kp::os {

AppendFile::~AppendFile() { close(); }

AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(o.handle_) { o.handle_ = kInvalid; }

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = kInvalid;
  }
  return *this;
}

}  // namespace kp::os
