// Starting a program on Linux: fork and exec. Everything the child needs is
// prepared before the fork (another thread may hold the allocator's lock at
// that moment); after it the child makes only async-signal-safe calls. A
// failure in the child reaches the caller through a close-on-exec pipe: it
// is closed without a word when the exec succeeds.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/launch.h"

extern char** environ;

namespace kp::os {

void OwnedHandle::reset() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
  h_ = kNoHandle;
}

namespace {

// What the child writes to the report pipe: a failed step with its errno,
// or (the middle process of a detached start) the real child's identifier.
enum Step : int {
  kPid,
  kSignals,
  kGroup,
  kParentDeath,
  kSession,
  kFork,
  kStreams,
  kWorkDir,
  kExec
};

struct Report {
  int step;
  int value;
};

void report(int fd, int step, int value) {
  Report r{step, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void fail(int fd, int step, int err) {
  report(fd, step, err);
  ::_exit(127);
}

// Closes every descriptor from 3 on except those in keep (sorted).
void closeAllBut(const int* keep, size_t n, int maxFd) {
  int from = 3;
  bool fast = true;
  for (size_t i = 0; i <= n && fast; ++i) {
    int to = i < n ? keep[i] - 1 : -1;  // -1: up to the last one
    if (i < n && to < from) {
      from = std::max(from, keep[i] + 1);
      continue;
    }
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, from, i < n ? static_cast<unsigned>(to) : ~0U, 0) != 0)
      fast = false;
#else
    fast = false;
#endif
    if (i < n) from = keep[i] + 1;
  }
  if (fast) return;
  for (int fd = 3; fd < maxFd; ++fd)
    if (!std::binary_search(keep, keep + n, fd)) ::close(fd);
}

Error childError(const std::string& program, const LaunchOptions& opts, const Report& r) {
  std::string why = std::strerror(r.value);
  switch (r.step) {
    case kExec:
      return Error{why};
    case kWorkDir:
      return Error{"working folder " + opts.workDir + ": " + why};
    case kSignals:
      return Error{"signals: " + why};
    case kGroup:
      return Error{"process group: " + why};
    case kParentDeath:
      return Error{"parent death signal: " + why};
    case kSession:
      return Error{"session: " + why};
    case kFork:
      return Error{"fork: " + why};
    default:
      return Error{"standard streams of " + program + ": " + why};
  }
}

Error errnoError(const char* what, int err) {
  return Error{std::string(what) + ": " + std::strerror(err)};
}

}  // namespace

Result<Launched> launch(const std::string& program, const LaunchOptions& opts) {
  const bool detached = opts.mode == LaunchMode::Detached;
  for (NativeHandle h : opts.inherit)
    if (h < 3) return Error{"inherited descriptor " + std::to_string(h) + ": below 3"};

  std::vector<std::string> argStore{opts.argv0.empty() ? program : opts.argv0};
  argStore.insert(argStore.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (!opts.env.empty()) {
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      if (!opts.env.count(std::string(kv.substr(0, kv.find('='))))) envStore.emplace_back(kv);
    }
    for (const auto& [k, v] : opts.env)
      if (v) envStore.push_back(k + "=" + *v);
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  int maxFd = 65536;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < 65536)
    maxFd = static_cast<int>(lim.rlim_cur);

  // The descriptors: everything this side opens is close-on-exec, so that a
  // child started by another thread meanwhile never keeps it.
  OwnedHandle null;
  Launched out;
  OwnedHandle childEnds[3];
  int source[3];
  const LaunchStream* streams[3] = {&opts.in, &opts.out, &opts.err};
  OwnedHandle* ours[3] = {&out.in, &out.out, &out.err};
  for (int i = 0; i < 3; ++i) {
    const LaunchStream& s = *streams[i];
    if (s.pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return errnoError("pipe", errno);
      // Standard input: the child reads; the others: the child writes.
      *ours[i] = OwnedHandle(i == 0 ? p[1] : p[0]);
      childEnds[i] = OwnedHandle(i == 0 ? p[0] : p[1]);
      source[i] = static_cast<int>(childEnds[i].get());
    } else if (s.handle != kNoHandle) {
      source[i] = static_cast<int>(s.handle);
    } else {
      if (!null.valid()) {
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) return errnoError("/dev/null", errno);
        null = OwnedHandle(fd);
      }
      source[i] = static_cast<int>(null.get());
    }
  }
  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  OwnedHandle reportRead(rp[0]), reportWrite(rp[1]);
  std::vector<int> keep;
  for (NativeHandle h : opts.inherit) keep.push_back(static_cast<int>(h));
  keep.push_back(-1);  // the report pipe, once placed
  const int parentPid = static_cast<int>(::getpid());

  // No signal handler of this process may run in the child between the
  // fork and the reset below.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rfd = static_cast<int>(reportWrite.get());
    // Dispositions set to "ignore" survive exec: the program starts with the
    // defaults and an empty mask, as from a shell.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(rfd, kSignals, errno);

    if (detached) {
      // A session of its own, then the real child; the middle process
      // leaves at once, so the real child is adopted by init.
      if (::setsid() < 0) fail(rfd, kSession, errno);
      pid_t grand = ::fork();
      if (grand < 0) fail(rfd, kFork, errno);
      if (grand > 0) {
        report(rfd, kPid, grand);
        ::_exit(0);
      }
    } else {
      if (opts.newProcessGroup && ::setpgid(0, 0) != 0) fail(rfd, kGroup, errno);
      if (opts.dieWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(rfd, kParentDeath, errno);
        if (::getppid() != parentPid) ::_exit(127);  // the parent has already gone
      }
    }

    // Everything that must survive is first moved above the standard
    // streams, so that placing one never overwrites another.
    for (int i = 0; i < 3; ++i)
      if (source[i] < 3 && (source[i] = ::fcntl(source[i], F_DUPFD_CLOEXEC, 3)) < 0)
        fail(rfd, kStreams, errno);
    if (rfd < 3) {
      int moved = ::fcntl(rfd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) ::_exit(127);
      rfd = moved;
    }
    for (int i = 0; i < 3; ++i)
      if (::dup2(source[i], i) < 0) fail(rfd, kStreams, errno);
    for (size_t i = 0; i + 1 < keep.size(); ++i)
      if (::fcntl(keep[i], F_SETFD, 0) != 0) fail(rfd, kStreams, errno);
    keep.back() = rfd;
    std::sort(keep.begin(), keep.end());
    closeAllBut(keep.data(), keep.size(), maxFd);

    if (!opts.workDir.empty() && ::chdir(opts.workDir.c_str()) != 0) fail(rfd, kWorkDir, errno);
    ::execve(program.c_str(), argv.data(), envArg);
    fail(rfd, kExec, errno);
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return errnoError("fork", forkErr);

  reportWrite.reset();
  for (auto& e : childEnds) e.reset();
  // Closed without a word once the exec has succeeded (or the child died).
  std::optional<Report> failure;
  Report r{};
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(static_cast<int>(reportRead.get()), reinterpret_cast<char*>(&r) + got,
                       sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got < sizeof r) continue;
    got = 0;
    if (r.step == kPid)
      out.pid = r.value;
    else if (!failure)
      failure = r;
  }
  if (detached || failure) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (failure) return childError(program, opts, *failure);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return Error{"the starting process ended abnormally"};
  } else {
    out.pid = pid;
  }
  return out;
}

}  // namespace kp::os
