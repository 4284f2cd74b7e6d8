#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "platform/signals.h"

extern char** environ;

namespace kp::os {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Result<RunResult> runCaptured(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& opts) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  Fd outR{outPipe[0]}, outW{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  Fd errR{errPipe[0]}, errW{errPipe[1]};
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  Fd inR{inPipe[0]}, inW{inPipe[1]};

  // Prepare everything the child needs before fork: no allocation after it.
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!opts.env.count(key)) envStore.push_back(kv);
  }
  for (const auto& [k, v] : opts.env)
    if (v) envStore.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return Error{std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    // A pipe signal this process ignores must not stay ignored in the child.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(inR.fd, 0);
    ::dup2(outW.fd, 1);
    ::dup2(errW.fd, 2);
    if (!opts.workDir.empty() && ::chdir(opts.workDir.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  inR.reset();
  outW.reset();
  errW.reset();
  if (!opts.stdinData.empty()) {
    ignoreBrokenPipe();
    (void)!::write(inW.fd, opts.stdinData.data(), opts.stdinData.size());
  }
  inW.reset();

  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      r.timedOut = true;
      break;
    }
    pollfd fds[2] = {{outOpen ? outR.fd : -1, POLLIN, 0}, {errOpen ? errR.fd : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  int status = 0;
  if (!r.timedOut) {
    // Output closed; wait for the exit, still bounded by the deadline.
    for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        r.timedOut = true;
        break;
      }
      ::usleep(2000);
    }
  }
  if (r.timedOut) ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.exitCode = 128 + WTERMSIG(status);
  return r;
}

namespace {

// Closes every descriptor from first on except keep (the child side of a
// fork: only async-signal-safe calls).
void closeFrom(int first, int keep, int maxFd) {
#ifdef SYS_close_range
  bool done = true;
  if (keep >= first) {
    if (keep > first && ::syscall(SYS_close_range, first, keep - 1, 0) != 0) done = false;
    if (done && ::syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) done = false;
  } else if (::syscall(SYS_close_range, first, ~0U, 0) != 0) {
    done = false;
  }
  if (done) return;
#endif
  for (int fd = first; fd < maxFd; ++fd)
    if (fd != keep) ::close(fd);
}

// Reports errno through the error pipe and ends the child.
[[noreturn]] void failChild(int pipeFd, int err) {
  (void)!::write(pipeFd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);
  rlimit lim{};
  int maxFd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536)
    maxFd = static_cast<int>(lim.rlim_cur);

  // The grandchild's exec closes the write end (close-on-exec); a failure
  // before or at exec writes its errno there first.
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  Fd errR{errPipe[0]}, errW{errPipe[1]};

  pid_t pid = ::fork();
  if (pid < 0) return Error{std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    // Middle child: a session of its own, then the real child, then leave so
    // that the real child is adopted by init and nobody has to reap it.
    ::close(errR.fd);
    if (::setsid() < 0) failChild(errW.fd, errno);
    pid_t grand = ::fork();
    if (grand < 0) failChild(errW.fd, errno);
    if (grand > 0) ::_exit(0);

    // Signal dispositions set to "ignore" and the signal mask survive exec:
    // the new program starts with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) failChild(errW.fd, errno);
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(null, fd) < 0) failChild(errW.fd, errno);
    closeFrom(3, errW.fd, maxFd);
    ::execv(program.c_str(), argv.data());
    failChild(errW.fd, errno);
  }
  errW.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(errR.fd, &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childErr)) return Error{std::strerror(childErr)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error{"the starting process ended abnormally"};
  return {};
}

}  // namespace kp::os
