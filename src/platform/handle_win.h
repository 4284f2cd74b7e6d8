// A Windows handle closed when it goes out of scope.
#pragma once

#include <windows.h>

namespace kp::os {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h && h != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace kp::os
