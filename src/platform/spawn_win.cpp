#include "platform/spawn_win.h"

#include "platform/process.h"
#include "platform/wide_win.h"

namespace kp::os {

Result<PROCESS_INFORMATION> startWithNullStreams(const std::string& program,
                                                 const std::vector<std::string>& args, DWORD flags,
                                                 HANDLE errorOut) {
  std::string cmd = quoteWindowsArg(program);
  for (const auto& a : args) cmd += " " + quoteWindowsArg(a);
  std::wstring wcmd = widen(cmd);

  // The null device for the three standard handles, and the only handle the
  // child inherits: without the list it would also get every inheritable
  // handle of this process (such as the pipes of our own standard streams, or
  // a listening socket) and keep them open for as long as it runs.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return Error{"NUL: " + winErrorText(GetLastError())};
  struct CloseNul {
    HANDLE h;
    ~CloseNul() { CloseHandle(h); }
  } closeNul{nul};

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return Error{"attributes: " + winErrorText(GetLastError())};
  HANDLE inherit[2] = {nul, errorOut};
  SIZE_T inheritSize = (errorOut ? 2 : 1) * sizeof(HANDLE);
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inheritSize,
                                 nullptr, nullptr)) {
    DWORD err = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    return Error{"attributes: " + winErrorText(err)};
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = nul;
  si.StartupInfo.hStdError = errorOut ? errorOut : nul;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // EXTENDED_STARTUPINFO_PRESENT only says that the record above has the
  // attribute list.
  BOOL started = CreateProcessW(widen(program).c_str(), wcmd.data(), nullptr, nullptr, TRUE,
                                flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) return Error{winErrorText(err)};
  return pi;
}

}  // namespace kp::os
