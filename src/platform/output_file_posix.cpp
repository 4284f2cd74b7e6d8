#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/output_file.h"

namespace kp::os {

namespace {

Error errnoError(const char* op, const std::string& path) {
  return Error{std::string(op) + " " + path + ": " + std::strerror(errno)};
}

}  // namespace

Result<OutputFile> OutputFile::open(const std::string& path, Mode mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errnoError("open", path);
  OutputFile f;
  f.handle_ = fd;
  f.path_ = path;
  return f;
}

Status OutputFile::write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      diskFull_ = errno == ENOSPC || errno == EDQUOT;
      return errnoError("write", path_);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status OutputFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return errnoError("sync", path_);
  return {};
}

Status OutputFile::close() {
  if (handle_ == kInvalid) return {};
  int fd = static_cast<int>(handle_);
  handle_ = kInvalid;
  if (::close(fd) != 0) return errnoError("close", path_);
  return {};
}

}  // namespace kp::os
