// The supervised child on Linux. The waiter learns of the end through
// waitid(WNOWAIT) and reaps under a lock, so a signal sent by another thread
// can never reach a process that took over the identifier.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/launch.h"
#include "platform/processes.h"
#include "platform/supervised_process.h"

namespace kp::os {

struct SupervisedProcess::Impl {
  pid_t pid = 0;
  std::mutex mu;
  bool reaped = false;
};

SupervisedProcess::SupervisedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SupervisedProcess::~SupervisedProcess() {
  // A child that nobody waited for is reaped when it ends; never left as a zombie.
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::waitpid(impl_->pid, nullptr, WNOHANG);
}

int64_t SupervisedProcess::pid() const { return impl_->pid; }

Result<std::unique_ptr<SupervisedProcess>> SupervisedProcess::start(
    const std::string& program, const std::vector<std::string>& args) {
  // Standard streams on the null device, nothing else of this process.
  LaunchOptions lo;
  lo.args = args;
  auto started = launch(program, lo);
  if (!started) return Error{"fork/exec " + program + ": " + started.error().message};
  const pid_t pid = static_cast<pid_t>(started->pid);
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  return std::unique_ptr<SupervisedProcess>(new SupervisedProcess(std::move(impl)));
}

Result<ExitStatus> SupervisedProcess::wait() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return Error{std::string("wait: ") + std::strerror(errno)};
  }
  std::lock_guard lock(impl_->mu);
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(impl_->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  impl_->reaped = true;
  if (got < 0) return Error{std::string("wait: ") + std::strerror(errno)};
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.exited = true;
    st.code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  }
  return st;
}

Status SupervisedProcess::interrupt() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return Error{"process already finished"};
  if (::kill(impl_->pid, SIGINT) != 0) return Error{std::string("kill: ") + std::strerror(errno)};
  return {};
}

void SupervisedProcess::killTree() {
  // Under the lock: once reaped, the identifier may belong to anyone.
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return;
  os::killTree(impl_->pid);
}

}  // namespace kp::os
