// Starting a program on Windows: CreateProcessW with an explicit list of the
// handles the child inherits. Without the list it would get every
// inheritable handle of this process (the pipes of our own standard streams,
// a listening socket) and keep them open for as long as it runs.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/launch.h"
#include "platform/process.h"
#include "platform/wide_win.h"

namespace kp::os {

void OwnedHandle::reset() {
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  if (h_ != kNoHandle && h) CloseHandle(h);
  h_ = kNoHandle;
}

namespace {

HANDLE asHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
NativeHandle asNative(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

// Inheritable handles exist only while this lock is held: a process started
// by another thread with a list of its own never gets them, and neither does
// anything started without a list.
std::mutex& inheritLock() {
  static std::mutex m;
  return m;
}

std::wstring environmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
      [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
      });
  wchar_t* env = GetEnvironmentStringsW();
  for (wchar_t* p = env; p && *p; p += wcslen(p) + 1) {
    std::wstring kv = p;
    size_t eq = kv.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    if (eq == std::wstring::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (env) FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : changes) {
    if (v)
      vars[widen(k)] = widen(*v);
    else
      vars.erase(widen(k));
  }
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += k + L"=" + v;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// An inheritable copy of a caller's handle: the caller's own stays as it is.
Result<NativeHandle> inheritableCopy(NativeHandle h, std::vector<OwnedHandle>* held) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), asHandle(h), GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return Error{"handle: " + winErrorText(GetLastError())};
  held->emplace_back(asNative(copy));
  return asNative(copy);
}

}  // namespace

Result<Launched> launch(const std::string& program, const LaunchOptions& opts) {
  std::string cmd = quoteWindowsArg(opts.argv0.empty() ? program : opts.argv0);
  for (const auto& a : opts.args) cmd += " " + quoteWindowsArg(a);
  std::wstring wcmd = widen(cmd);
  std::wstring wprogram = widen(program);
  std::wstring wdir = widen(opts.workDir);
  std::wstring envBlock;
  if (!opts.env.empty()) envBlock = environmentBlock(opts.env);

  Launched out;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard<std::mutex> lk(inheritLock());
    // Every handle the child gets is an inheritable copy made here, closed
    // again once the child has it.
    std::vector<OwnedHandle> held;
    held.reserve(8);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = nullptr;
    NativeHandle std3[3];
    const LaunchStream* streams[3] = {&opts.in, &opts.out, &opts.err};
    OwnedHandle* ours[3] = {&out.in, &out.out, &out.err};
    for (int i = 0; i < 3; ++i) {
      const LaunchStream& s = *streams[i];
      if (s.pipe) {
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &sa, 0)) return Error{"pipe: " + winErrorText(GetLastError())};
        // Standard input: the child reads; the others: the child writes.
        HANDLE mine = i == 0 ? w : r, theirs = i == 0 ? r : w;
        *ours[i] = OwnedHandle(asNative(mine));
        held.emplace_back(asNative(theirs));
        SetHandleInformation(mine, HANDLE_FLAG_INHERIT, 0);
        std3[i] = asNative(theirs);
      } else if (s.handle != kNoHandle) {
        auto copy = inheritableCopy(s.handle, &held);
        if (!copy) return copy.error();
        std3[i] = *copy;
      } else {
        if (!nul) {
          nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
          if (nul == INVALID_HANDLE_VALUE) return Error{"NUL: " + winErrorText(GetLastError())};
          held.emplace_back(asNative(nul));
        }
        std3[i] = asNative(nul);
      }
    }
    std::vector<HANDLE> list;
    for (NativeHandle h : std3) list.push_back(asHandle(h));
    for (NativeHandle h : opts.inherit) {
      auto copy = inheritableCopy(h, &held);
      if (!copy) return copy.error();
      list.push_back(asHandle(*copy));
    }
    // The list must not name a handle twice.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());

    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
      return Error{"attributes: " + winErrorText(GetLastError())};
    struct DeleteAttrs {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~DeleteAttrs() { DeleteProcThreadAttributeList(a); }
    } deleteAttrs{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                   list.size() * sizeof(HANDLE), nullptr, nullptr))
      return Error{"attributes: " + winErrorText(GetLastError())};

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = asHandle(std3[0]);
    si.StartupInfo.hStdOutput = asHandle(std3[1]);
    si.StartupInfo.hStdError = asHandle(std3[2]);
    si.lpAttributeList = attrs;
    // EXTENDED_STARTUPINFO_PRESENT only says that the record above has the
    // attribute list.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    if (!envBlock.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
    if (opts.mode == LaunchMode::Detached) flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    if (opts.newProcessGroup) flags |= CREATE_NEW_PROCESS_GROUP;
    if (opts.hidden) {
      flags |= CREATE_NO_WINDOW;
      si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
      si.StartupInfo.wShowWindow = SW_HIDE;
    }
    if (!CreateProcessW(wprogram.c_str(), wcmd.data(), nullptr, nullptr, TRUE, flags,
                        envBlock.empty() ? nullptr : envBlock.data(),
                        wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi))
      return Error{winErrorText(GetLastError())};
  }
  CloseHandle(pi.hThread);
  out.pid = pi.dwProcessId;
  out.process = OwnedHandle(asNative(pi.hProcess));
  return out;
}

}  // namespace kp::os
