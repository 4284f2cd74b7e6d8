#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/log.h"

namespace kp::os {

namespace {

Error errnoError(const std::string& op, const std::string& path) {
  return Error{op + " " + path + ": " + std::strerror(errno)};
}

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::mutex gHookMu;
std::function<int(const std::string&)> gSyncHook;

int flushFolder(const std::string& path) {
  {
    std::lock_guard<std::mutex> lk(gHookMu);
    if (gSyncHook) return gSyncHook(path);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

void setFolderSyncHookForTest(std::function<int(const std::string&)> hook) {
  std::lock_guard<std::mutex> lk(gHookMu);
  gSyncHook = std::move(hook);
}

Status syncFolder(const std::string& path) {
  int err = flushFolder(path);
  if (err == 0) return {};
  Error e{"sync " + path + ": " + std::strerror(err)};
  logf("папка {} не сохранена на диск: {}", path, std::strerror(err));
  return e;
}

Status createFolders(const std::string& path) {
  if (path.empty()) return Error{"mkdir: empty path"};
  if (::mkdir(path.c_str(), 0755) == 0) {
    (void)syncFolder(parentDir(path));
    return {};
  }
  int err = errno;
  if (err == ENOENT) {
    std::string parent = parentDir(path);
    if (parent != path && parent != "." && parent != "/") {
      if (auto st = createFolders(parent); !st) return st;
      if (::mkdir(path.c_str(), 0755) == 0) {
        (void)syncFolder(parent);
        return {};
      }
      err = errno;
    }
  }
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error{"mkdir " + path + ": exists and is not a folder"};
  }
  return Error{"mkdir " + path + ": " + std::strerror(err)};
}

Status writeFileSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open", path);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errnoError("write", path);
      ::close(fd);
      return e;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = errnoError("sync", path);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return errnoError("close", path);
  return {};
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return Error{"rename " + from + " " + to + ": " + std::strerror(errno)};
  // Make the new directory entry durable too. The file is in place either
  // way; a failure is logged.
  (void)syncFolder(parentDir(to));
  return {};
}

Status copyFileSynced(const std::string& source, const std::string& dest) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError("open", source);
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    Error e = errnoError("open", dest);
    ::close(in);
    return e;
  }
  auto fail = [&](Error e) {
    ::close(out);
    ::unlink(dest.c_str());
    ::close(in);
    return Status(std::move(e));
  };
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", source));
    }
    if (got == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(got);
    while (left > 0) {
      ssize_t n = ::write(out, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("write", dest));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (::fsync(out) != 0) {
    Error e = errnoError("sync", dest);
    ::close(out);
    ::close(in);
    return e;
  }
  Status closed;
  if (::close(out) != 0) closed = errnoError("close", dest);
  ::close(in);
  return closed;
}

Status createPrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("create", path);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(path.c_str());
    return Status(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errnoError("chmod", path));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", path));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errnoError("sync", path));
  if (::close(fd) != 0) return errnoError("close", path);
  return {};
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace kp::os
