// Build values kept in marked slots of the executable: a marker text, then
// the value padded with NUL bytes to a fixed size, so that a finished file can
// be given another value by overwriting the slot. The slot is read through a
// volatile access so that the compiler keeps the bytes and reads them at run
// time instead of folding the build's value into the code.
#pragma once

#include <cstddef>
#include <string>

namespace kp {

// The value in a slot: the bytes after the marker up to the first NUL, at
// most size of them.
inline std::string slotText(const volatile char* slot, size_t markerSize, size_t size) {
  std::string v;
  for (size_t i = 0; i < size; ++i) {
    char c = slot[markerSize + i];
    if (c == '\0') break;
    v.push_back(c);
  }
  return v;
}

}  // namespace kp
