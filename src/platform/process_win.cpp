#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/handle_win.h"
#include "platform/launch.h"
#include "platform/process.h"
#include "platform/wide_win.h"

namespace kp::os {

namespace {

// How long the output is still read once the child has ended: a process it
// left behind may hold the pipes open for good.
constexpr DWORD kReadAfterEndMs = 2000;

// Reads a pipe until it is closed, or, once the child has ended (*endedAt
// set, in GetTickCount64 milliseconds), until kReadAfterEndMs have passed.
void drain(HANDLE h, std::string* out, const std::atomic<ULONGLONG>* endedAt) {
  char buf[65536];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return;  // closed: all read
    if (avail > 0) {
      DWORD got = 0;
      DWORD want = avail < sizeof buf ? avail : static_cast<DWORD>(sizeof buf);
      if (!ReadFile(h, buf, want, &got, nullptr) || got == 0) return;
      out->append(buf, got);
      continue;
    }
    ULONGLONG ended = endedAt->load();
    if (ended != 0 && GetTickCount64() - ended >= kReadAfterEndMs) return;
    Sleep(5);
  }
}

}  // namespace

Result<RunResult> runCaptured(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& opts) {
  LaunchOptions lo;
  lo.args = args;
  lo.env = opts.env;
  lo.workDir = opts.workDir;
  lo.in.pipe = lo.out.pipe = lo.err.pipe = true;
  lo.hidden = true;
  auto started = launch(program, lo);
  if (!started) return Error{"start " + program + ": " + started.error().message};
  HANDLE proc = reinterpret_cast<HANDLE>(started->process.get());
  HANDLE outR = reinterpret_cast<HANDLE>(started->out.get());
  HANDLE errR = reinterpret_cast<HANDLE>(started->err.get());
  RunResult r;
  std::atomic<ULONGLONG> endedAt{0};
  std::thread tOut(drain, outR, &r.out, &endedAt);
  std::thread tErr(drain, errR, &r.err, &endedAt);
  if (!opts.stdinData.empty()) {
    DWORD done = 0;
    WriteFile(reinterpret_cast<HANDLE>(started->in.get()), opts.stdinData.data(),
              static_cast<DWORD>(opts.stdinData.size()), &done, nullptr);
  }
  started->in.reset();
  DWORD wait = WaitForSingleObject(proc, static_cast<DWORD>(opts.timeout.count()));
  if (wait != WAIT_OBJECT_0) {
    TerminateProcess(proc, 1);
    WaitForSingleObject(proc, 5000);
    r.timedOut = true;
  }
  endedAt = GetTickCount64();
  tOut.join();
  tErr.join();
  DWORD code = 0;
  GetExitCodeProcess(proc, &code);
  r.exitCode = static_cast<int>(code);
  return r;
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  LaunchOptions lo;
  lo.args = args;
  lo.mode = LaunchMode::Detached;
  // Never waited for: the process handle is closed at once.
  auto started = launch(program, lo);
  if (!started) return started.error();
  return {};
}

}  // namespace kp::os
