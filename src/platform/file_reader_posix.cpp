#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_reader.h"

namespace kp::os {

void FileReader::close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

Result<FileReader> FileReader::open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // O_NOFOLLOW: a symbolic link as the last element fails with ELOOP.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    ErrorKind kind = (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG) ? ErrorKind::NotFound
                     : e == ELOOP                                       ? ErrorKind::NotRegular
                                                                        : ErrorKind::Other;
    return Error::of(kind, std::strerror(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error failed{std::strerror(errno)};
    ::close(fd);
    return failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::of(ErrorKind::NotRegular, "not a regular file");
  }
  FileReader f;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  f.handle_ = fd;
  f.size_ = static_cast<uint64_t>(st.st_size);
  f.mtime_ = static_cast<int64_t>(st.st_mtime);
  auto slash = path.find_last_of('/');
  f.name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  return f;
}

std::string FileReader::storedName() const { return name_; }

int64_t FileReader::readAt(uint64_t offset, char* buf, size_t n) const {
  for (;;) {
    ssize_t r = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<int64_t>(r);
  }
}

bool FileReader::canSendToSocket() { return true; }

int64_t FileReader::sendTo(uintptr_t socket, uint64_t offset, size_t n, bool* wouldBlock) const {
  *wouldBlock = false;
  // sendfile has no flag against SIGPIPE: the signal is held back for this
  // thread during the call, and one that the call raised is taken off again.
  sigset_t pipe;
  sigset_t old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  off_t off = static_cast<off_t>(offset);
  ssize_t r;
  do {
    r = ::sendfile(static_cast<int>(socket), static_cast<int>(handle_), &off, n);
  } while (r < 0 && errno == EINTR);
  int e = errno;
  if (r < 0 && e == EPIPE) {
    struct timespec zero {};
    while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r >= 0) return static_cast<int64_t>(r);
  if (e == EAGAIN || e == EWOULDBLOCK) {
    *wouldBlock = true;
    return 0;
  }
  return -1;
}

}  // namespace kp::os
