// A regular file opened for reading at any offset, as the local server
// streams cached videos. Other processes may still read, rename or delete the
// file while it is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace kp::os {

class FileReader {
 public:
  FileReader() = default;
  ~FileReader();
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens an existing regular file (UTF-8 path). A missing file or a path
  // that is not valid UTF-8 is an error of kind NotFound; a folder, device,
  // pipe or other special file one of kind NotRegular (and is never waited
  // on), and so is a symbolic link (or other reparse point) in the last
  // element: what is served is never a link placed in the folder to a file
  // elsewhere. Anything else is Other. The message is the system's.
  static Result<FileReader> open(const std::string& path);

  bool isOpen() const { return handle_ != kInvalid; }
  uint64_t size() const { return size_; }
  // Last modification, in seconds since 1970 (UTC); 0 when unknown.
  int64_t modifiedUnix() const { return mtime_; }
  // The name of the file as the file system stores it, which can differ
  // from the name asked for where the system rewrites names (letter case,
  // trailing dots, short names). Empty when it cannot be told.
  std::string storedName() const;
  // Reads up to n bytes at the offset: the count read (0 at the end), or -1.
  int64_t readAt(uint64_t offset, char* buf, size_t n) const;

  // Whether sendTo works on this system (else the caller copies with readAt).
  static bool canSendToSocket();
  // Sends up to n bytes at the offset straight from the file to a connected
  // socket in non-blocking mode: the count sent (0 at the end of the file),
  // or -1 on an error. *wouldBlock is set, and 0 returned, when the socket
  // cannot take more now. A peer that has gone away never raises a signal.
  int64_t sendTo(uintptr_t socket, uint64_t offset, size_t n, bool* wouldBlock) const;

 private:
  void close();
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
  uint64_t size_ = 0;
  int64_t mtime_ = 0;
  std::string name_;
};

}  // namespace kp::os
