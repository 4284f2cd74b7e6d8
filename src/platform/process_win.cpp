#include <windows.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/wide_win.h"

namespace kp::os {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// Inheritable pipe ends exist only while this lock is held, so that a child
// started by another thread never inherits them.
std::mutex& spawnLock() {
  static std::mutex m;
  return m;
}

void drain(HANDLE h, std::string* out) {
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out->append(buf, got);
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
  std::thread tOut(drain, outR.h, &r.out);
  std::thread tErr(drain, errR.h, &r.err);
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
  tOut.join();
  tErr.join();
  DWORD code = 0;
  GetExitCodeProcess(proc.h, &code);
  r.exitCode = static_cast<int>(code);
  return r;
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = quoteWindowsArg(program);
  for (const auto& a : args) {
    cmd.push_back(' ');
    cmd += quoteWindowsArg(a);
  }
  std::wstring wcmd = widen(cmd);

  // The null device for the three standard handles, and the only handle the
  // child inherits: without the list it would also get every inheritable
  // handle of this process (such as the pipes of our own standard streams)
  // and keep them open for as long as it runs.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr));
  if (nul.h == INVALID_HANDLE_VALUE) {
    nul.h = nullptr;
    return Error{std::string("NUL: ") + winErrorText(GetLastError())};
  }
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return Error{std::string("attributes: ") + winErrorText(GetLastError())};
  HANDLE inherit[1] = {nul.h};
  bool listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                                          nullptr, nullptr);
  DWORD listErr = GetLastError();
  if (!listed) {
    DeleteProcThreadAttributeList(attrs);
    return Error{std::string("attributes: ") + winErrorText(listErr)};
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = nul.h;
  si.StartupInfo.hStdError = nul.h;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP (0x208); the third flag only
  // says that the extended start-up record above is present.
  BOOL started = CreateProcessW(widen(program).c_str(), wcmd.data(), nullptr, nullptr, TRUE,
                                DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                                nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) return Error{winErrorText(startErr)};
  // Never waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace kp::os
