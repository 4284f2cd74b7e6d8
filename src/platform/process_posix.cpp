#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/launch.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace kp::os {

Result<RunResult> runCaptured(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& opts) {
  LaunchOptions lo;
  lo.args = args;
  lo.env = opts.env;
  lo.workDir = opts.workDir;
  lo.in.pipe = lo.out.pipe = lo.err.pipe = true;
  auto started = launch(program, lo);
  if (!started) return started.error();
  const pid_t pid = static_cast<pid_t>(started->pid);
  if (!opts.stdinData.empty()) {
    ignoreBrokenPipe();
    (void)!::write(static_cast<int>(started->in.get()), opts.stdinData.data(),
                   opts.stdinData.size());
  }
  started->in.reset();

  RunResult r;
  const int outFd = static_cast<int>(started->out.get()),
            errFd = static_cast<int>(started->err.get());
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      r.timedOut = true;
      break;
    }
    pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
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
  if (WIFEXITED(status))
    r.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.exitCode = 128 + WTERMSIG(status);
  return r;
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  LaunchOptions lo;
  lo.args = args;
  lo.mode = LaunchMode::Detached;
  auto started = launch(program, lo);
  if (!started) return started.error();
  return {};
}

}  // namespace kp::os
