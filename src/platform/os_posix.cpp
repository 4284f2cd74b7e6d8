#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/os.h"

namespace kp::os {

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.string();
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

std::vector<std::string> processArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

static bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeStdout(const char* data, size_t size) { return writeAll(1, data, size); }
bool writeStderr(const char* data, size_t size) { return writeAll(2, data, size); }

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

Result<AppendFile> AppendFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Error{"open " + path + ": " + std::strerror(errno)};
  AppendFile f;
  f.handle_ = fd;
  return f;
}

bool AppendFile::write(const char* data, size_t size) {
  if (!isOpen()) return false;
  // O_APPEND makes each write land at the end atomically; a record is one write.
  return writeAll(static_cast<int>(handle_), data, size);
}

void AppendFile::close() {
  if (isOpen()) {
    ::close(static_cast<int>(handle_));
    handle_ = kInvalid;
  }
}

std::string lastErrorText() { return std::strerror(errno); }

int64_t openFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<int64_t>(rl.rlim_cur);
}

int64_t raiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses an unlimited soft limit; its own ceiling is nr_open.
    want = 1 << 20;
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long long n = 0;
      if (std::fscanf(f, "%llu", &n) == 1 && n > 0) want = static_cast<rlim_t>(n);
      std::fclose(f);
    }
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    struct rlimit raised = rl;
    raised.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return openFileLimit();
}

}  // namespace kp::os
