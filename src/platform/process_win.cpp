#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/handle_win.h"
#include "platform/spawn_win.h"
#include "platform/wide_win.h"

namespace kp::os {

namespace {

// Inheritable pipe ends exist only while this lock is held, so that a child
// started by another thread never inherits them.
std::mutex& spawnLock() {
  static std::mutex m;
  return m;
}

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

std::wstring environmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
      [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
  wchar_t* env = GetEnvironmentStringsW();
  for (wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
    std::wstring kv = p;
    size_t eq = kv.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    if (eq == std::wstring::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (env) FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : changes) {
    if (v) vars[widen(k)] = widen(*v);
    else vars.erase(widen(k));
  }
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += k + L"=" + v;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

Result<RunResult> runCaptured(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& opts) {
  std::string cmd = quoteWindowsArg(program);
  for (const auto& a : args) cmd += " " + quoteWindowsArg(a);
  std::wstring wcmd = widen(cmd);
  std::wstring envBlock = environmentBlock(opts.env);
  std::wstring wdir = widen(opts.workDir);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle outR, outW, errR, errW, inR, inW;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard<std::mutex> lk(spawnLock());
    if (!CreatePipe(&outR.h, &outW.h, &sa, 0) || !CreatePipe(&errR.h, &errW.h, &sa, 0) ||
        !CreatePipe(&inR.h, &inW.h, &sa, 0))
      return Error{"pipe: " + winErrorText(GetLastError())};
    SetHandleInformation(outR.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errR.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(inW.h, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = inR.h;
    si.hStdOutput = outW.h;
    si.hStdError = errW.h;
    if (!CreateProcessW(widen(program).c_str(), wcmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, envBlock.data(),
                        wdir.empty() ? nullptr : wdir.c_str(), &si, &pi))
      return Error{"start " + program + ": " + winErrorText(GetLastError())};
    outW.reset();
    errW.reset();
    inR.reset();
  }
  Handle proc(pi.hProcess), thread(pi.hThread);
  RunResult r;
  std::atomic<ULONGLONG> endedAt{0};
  std::thread tOut(drain, outR.h, &r.out, &endedAt);
  std::thread tErr(drain, errR.h, &r.err, &endedAt);
  if (!opts.stdinData.empty()) {
    DWORD done = 0;
    WriteFile(inW.h, opts.stdinData.data(), static_cast<DWORD>(opts.stdinData.size()), &done, nullptr);
  }
  inW.reset();
  DWORD wait = WaitForSingleObject(proc.h, static_cast<DWORD>(opts.timeout.count()));
  if (wait != WAIT_OBJECT_0) {
    TerminateProcess(proc.h, 1);
    WaitForSingleObject(proc.h, 5000);
    r.timedOut = true;
  }
  endedAt = GetTickCount64();
  tOut.join();
  tErr.join();
  DWORD code = 0;
  GetExitCodeProcess(proc.h, &code);
  r.exitCode = static_cast<int>(code);
  return r;
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  // DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP (0x208).
  auto pi = startWithNullStreams(program, args, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  if (!pi) return pi.error();
  // Never waited for.
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

}  // namespace kp::os
