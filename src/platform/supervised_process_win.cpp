// The supervised child on Windows. The process handle stays open for the
// object's life, so the identifier never passes to another process meanwhile.
#include <windows.h>

#include "platform/launch.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/supervised_process.h"
#include "platform/wide_win.h"

namespace kp::os {

struct SupervisedProcess::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

SupervisedProcess::SupervisedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SupervisedProcess::~SupervisedProcess() {
  if (impl_->process) CloseHandle(impl_->process);
}

int64_t SupervisedProcess::pid() const { return impl_->pid; }

Result<std::unique_ptr<SupervisedProcess>> SupervisedProcess::start(
    const std::string& program, const std::vector<std::string>& args) {
  // Nothing of this process but the null device: a child that outlives it
  // (a guardian handed over to) must not hold its standard streams open.
  LaunchOptions lo;
  lo.args = args;
  auto started = launch(program, lo);
  if (!started) return Error{"exec: \"" + program + "\": " + started.error().message};
  auto impl = std::make_unique<Impl>();
  impl->process = reinterpret_cast<HANDLE>(started->process.release());
  impl->pid = static_cast<DWORD>(started->pid);
  return std::unique_ptr<SupervisedProcess>(new SupervisedProcess(std::move(impl)));
}

Result<ExitStatus> SupervisedProcess::wait() {
  if (WaitForSingleObject(impl_->process, INFINITE) != WAIT_OBJECT_0)
    return Error{"wait: " + winErrorText(GetLastError())};
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code))
    return Error{"exit status: " + winErrorText(GetLastError())};
  ExitStatus st;
  st.exited = true;
  st.code = code;
  return st;
}

Status SupervisedProcess::interrupt() { return Error{"not supported by windows"}; }

void SupervisedProcess::killTree() {
  // The handle held here keeps the identifier ours; an ended process has no
  // tree left to end.
  if (WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) return;
  os::killTree(impl_->pid);
}

}  // namespace kp::os
