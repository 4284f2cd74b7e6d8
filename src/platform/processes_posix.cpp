#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/launch.h"
#include "platform/output_tail.h"
#include "platform/processes.h"

namespace kp::os {

namespace {

Error errnoError(const std::string& what, int err) {
  return Error{what + ": " + std::strerror(err)};
}

bool readSmallFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

// The identifiers named by the numeric entries of /proc.
Result<std::vector<int64_t>> procPids() {
  DIR* d = ::opendir("/proc");
  if (!d) return errnoError("/proc", errno);
  std::vector<int64_t> out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long long pid = std::strtoll(e->d_name, &end, 10);
    if (*e->d_name && *end == '\0' && pid > 0) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// The parent of a process from /proc/<pid>/stat ("pid (comm) state ppid
// ..."; the name may hold spaces and parentheses); 0 when unknown.
int64_t parentOf(int64_t pid) {
  std::string stat;
  if (!readSmallFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return 0;
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int64_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- ChildProcess -----------------------------------------------------------

namespace {

// Reads a child's error stream until every writer has closed it or the stop
// pipe is written to, keeping its last bytes.
class ErrorReader {
 public:
  // Takes over the read end of the child's error pipe.
  static std::unique_ptr<ErrorReader> start(int fd, size_t limit) {
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto r = std::unique_ptr<ErrorReader>(new ErrorReader(fd, stop, limit));
    r->thread_ = std::thread([r = r.get()] { r->run(); });
    return r;
  }
  ~ErrorReader() {
    char b = 0;
    while (::write(stop_[1], &b, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string text() const { return tail_.text(); }
  // Once the child has ended: waits up to the limit for what is still in the
  // pipe (the reading ends when every writer has closed it; a descendant that
  // still holds it is not waited for longer).
  void finish(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mu_);
    drained_.wait_for(lk, limit, [this] { return done_; });
  }

 private:
  ErrorReader(int fd, const int stop[2], size_t limit)
      : fd_(fd), stop_{stop[0], stop[1]}, tail_(limit) {}
  void run() {
    read();
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
    drained_.notify_all();
  }
  void read() {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        tail_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return;  // every writer has closed it
      }
    }
  }

  int fd_;
  int stop_[2];
  OutputTail tail_;
  std::mutex mu_;
  std::condition_variable drained_;
  bool done_ = false;
  std::thread thread_;
};

// Whether the child has ended. WNOWAIT leaves it unreaped: its identifier
// stays its own until the destructor reaps it.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the kernel offers none: waits then poll
  std::unique_ptr<ErrorReader> errors;
};

Result<ChildProcess> ChildProcess::start(const std::string& program,
                                         const std::vector<std::string>& args,
                                         size_t errorTailBytes) {
  std::string file = program;
  if (program.find('/') == std::string::npos) {
    file = searchPath(program);
    if (file.empty()) return Error{"start " + program + ": not found in PATH"};
  }
  // Standard streams on the null device, or the error stream to a pipe that
  // the reader below drains; no other descriptor of this process reaches the
  // program.
  LaunchOptions lo;
  lo.args = args;
  lo.argv0 = program;
  lo.err.pipe = errorTailBytes > 0;
  auto started = launch(file, lo);
  if (!started) return Error{"start " + program + ": " + started.error().message};
  const pid_t pid = static_cast<pid_t>(started->pid);

  ChildProcess c;
  c.impl_ = std::make_unique<Impl>();
  c.impl_->pid = pid;
  if (started->err.valid())
    c.impl_->errors = ErrorReader::start(static_cast<int>(started->err.release()), errorTailBytes);
  c.impl_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (c.impl_->pidfd >= 0) ::fcntl(c.impl_->pidfd, F_SETFD, FD_CLOEXEC);
  c.pid_ = pid;
  return c;
}

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  ::kill(impl_->pid, SIGKILL);
  while (::waitpid(impl_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (impl_->pidfd >= 0) ::close(impl_->pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : impl_(std::move(other.impl_)), pid_(other.pid_) {
  other.pid_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    impl_ = std::move(other.impl_);
    pid_ = other.pid_;
    other.pid_ = 0;
  }
  return *this;
}

bool ChildProcess::waitExit(std::chrono::milliseconds limit) {
  if (!impl_) return true;
  auto ended = [this] { return hasEnded(impl_->pid); };
  if (ended()) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ended();
    if (impl_->pidfd >= 0) {
      pollfd p{impl_->pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
    }
    if (ended()) return true;
  }
}

void ChildProcess::killTree() {
  if (!impl_) return;
  // An ended child's descendants belong to another parent by now; the
  // profile's sweep deals with those that are left.
  if (!waitExit(std::chrono::milliseconds(0))) os::killTree(impl_->pid);
  ::kill(impl_->pid, SIGKILL);
}

std::string ChildProcess::errorTail() const {
  if (!impl_ || !impl_->errors) return std::string();
  // What an ended program wrote last may still be in the pipe.
  if (hasEnded(impl_->pid)) impl_->errors->finish(std::chrono::milliseconds(500));
  return impl_->errors->text();
}

std::string searchPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string file = dir + "/" + name;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return file;
  }
  return {};
}

// ---- the process list -----------------------------------------------------

Result<std::vector<ProcessEntry>> listProcesses() {
  auto pids = procPids();
  if (!pids) return pids.error();
  std::vector<ProcessEntry> out;
  for (int64_t pid : *pids) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::string name;
    char buf[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string exe(buf, static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";  // replaced on disk since
      if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted))
        exe.resize(exe.size() - kDeleted.size());
      name = baseName(exe);
    } else if (readSmallFile(dir + "/comm", &name)) {
      while (!name.empty() && name.back() == '\n') name.pop_back();
    } else {
      continue;  // ended meanwhile
    }
    out.push_back({pid, name});
  }
  return out;
}

std::string processCommandLine(int64_t pid) {
  std::string raw;
  if (pid <= 0 || !readSmallFile("/proc/" + std::to_string(pid) + "/cmdline", &raw)) return {};
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

void killTree(int64_t pid) {
  if (pid <= 0) return;
  // The tree is stopped top down before anything is killed: a stopped
  // process starts nothing new, and a killed parent's children would move to
  // another parent at once. New members found on a pass are stopped and the
  // tree is read again, until a pass finds nothing new.
  ::kill(static_cast<pid_t>(pid), SIGSTOP);
  std::vector<int64_t> tree{pid};
  for (int pass = 0; pass < 5; ++pass) {
    auto pids = procPids();
    if (!pids) break;
    std::multimap<int64_t, int64_t> children;
    for (int64_t p : *pids) children.emplace(parentOf(p), p);
    size_t before = tree.size();
    for (size_t i = 0; i < tree.size(); ++i) {
      auto [from, to] = children.equal_range(tree[i]);
      for (auto it = from; it != to; ++it)
        if (std::find(tree.begin(), tree.end(), it->second) == tree.end()) {
          ::kill(static_cast<pid_t>(it->second), SIGSTOP);
          tree.push_back(it->second);
        }
    }
    if (tree.size() == before) break;
  }
  for (int64_t p : tree) ::kill(static_cast<pid_t>(p), SIGKILL);
}

bool terminateProcess(int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

void stopProcessesByCommandLine(const std::string&, std::chrono::milliseconds) {}

}  // namespace kp::os
