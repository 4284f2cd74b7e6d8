#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

namespace {

// Writes all of data, going on after interrupted calls.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Flushes and closes a file just written. On failure the file is closed and,
// with removeOnFailure, deleted: half a file must not pass for a whole one.
Status syncAndClose(int fd, const std::string& path, bool removeOnFailure) {
  Status st;
  if (::fsync(fd) != 0) st = errnoError("sync", path);
  if (::close(fd) != 0 && st) st = errnoError("close", path);
  if (!st && removeOnFailure) ::unlink(path.c_str());
  return st;
}

// Closes the file after a failed write and passes the error on.
Status abandon(int fd, const std::string& path, bool removeOnFailure, Error e) {
  ::close(fd);
  if (removeOnFailure) ::unlink(path.c_str());
  return Status(std::move(e));
}

}  // namespace

Status writeFileSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open", path);
  if (Status st = writeAll(fd, data, path); !st) return abandon(fd, path, false, st.error());
  return syncAndClose(fd, path, false);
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
  std::vector<char> buf(256 * 1024);
  Status st;
  for (;;) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) st = errnoError("read", source);
    if (got <= 0) break;
    st = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(got)), dest);
    if (!st) break;
  }
  ::close(in);
  if (!st) return abandon(out, dest, true, st.error());
  return syncAndClose(out, dest, false);
}

Status createPrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("create", path);
  if (::fchmod(fd, 0600) != 0) return abandon(fd, path, true, errnoError("chmod", path));
  if (Status st = writeAll(fd, data, path); !st) return abandon(fd, path, true, st.error());
  return syncAndClose(fd, path, true);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<DiskSpace> diskSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return errnoError("statvfs", folder);
  auto block = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  return DiskSpace{static_cast<int64_t>(st.f_blocks) * block,
                   static_cast<int64_t>(st.f_bavail) * block};
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace kp::os
