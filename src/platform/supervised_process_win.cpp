// The supervised child on Windows. The process handle stays open for the
// object's life, so the identifier never passes to another process meanwhile.
#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <set>

#include "platform/process.h"
#include "platform/spawn_win.h"
#include "platform/supervised_process.h"
#include "platform/wide_win.h"

namespace kp::os {

namespace {

ULONGLONG creationTime(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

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
  auto pi = startWithNullStreams(program, args, 0);
  if (!pi) return Error{"exec: \"" + program + "\": " + pi.error().message};
  CloseHandle(pi->hThread);
  auto impl = std::make_unique<Impl>();
  impl->process = pi->hProcess;
  impl->pid = pi->dwProcessId;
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
  if (WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) return;
  // Collect the descendants first: once the worker is gone its children
  // still name it as their parent, but the list must be taken while the
  // parent identifiers are known to be ours.
  std::multimap<DWORD, DWORD> children;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
      if (e.th32ProcessID != 0) children.emplace(e.th32ParentProcessID, e.th32ProcessID);
    CloseHandle(snap);
  }
  TerminateProcess(impl_->process, 1);
  // Walk down; a process counts as a child only when it was created after
  // its parent (an older one merely reuses a dead parent's identifier).
  std::vector<std::pair<DWORD, ULONGLONG>> todo{{impl_->pid, creationTime(impl_->process)}};
  std::set<DWORD> seen{impl_->pid};
  while (!todo.empty()) {
    auto [parent, parentCreated] = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(parent);
    for (auto it = lo; it != hi; ++it) {
      if (!seen.insert(it->second).second) continue;
      HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, it->second);
      if (!h) continue;
      ULONGLONG created = creationTime(h);
      if (created >= parentCreated) {
        TerminateProcess(h, 1);
        todo.emplace_back(it->second, created);
      }
      CloseHandle(h);
    }
  }
}

}  // namespace kp::os
