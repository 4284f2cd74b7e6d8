#include <windows.h>

#include "platform/output_file.h"
#include "platform/wide_win.h"

namespace kp::os {

namespace {

HANDLE h(intptr_t v) { return reinterpret_cast<HANDLE>(v); }

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack.
constexpr DWORD kDiskQuotaExceeded = 1295;

Error winError(const char* op, const std::string& path) {
  return Error{std::string(op) + " " + path + ": " + winErrorText(GetLastError())};
}

}  // namespace

Result<OutputFile> OutputFile::open(const std::string& path, Mode mode) {
  // Others may read and delete (the clean-up) the file while it grows.
  HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         mode == Mode::Append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return winError("open", path);
  if (mode == Mode::Append) {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(f, zero, nullptr, FILE_END)) {
      Error e = winError("seek", path);
      CloseHandle(f);
      return e;
    }
  }
  OutputFile out;
  out.handle_ = reinterpret_cast<intptr_t>(f);
  out.path_ = path;
  return out;
}

Status OutputFile::write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!WriteFile(h(handle_), p, chunk, &done, nullptr)) {
      DWORD code = GetLastError();
      diskFull_ =
          code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == kDiskQuotaExceeded;
      SetLastError(code);
      return winError("write", path_);
    }
    p += done;
    left -= done;
  }
  return {};
}

Status OutputFile::sync() {
  if (!FlushFileBuffers(h(handle_))) return winError("sync", path_);
  return {};
}

Status OutputFile::close() {
  if (handle_ == kInvalid) return {};
  HANDLE f = h(handle_);
  handle_ = kInvalid;
  if (!CloseHandle(f)) return winError("close", path_);
  return {};
}

}  // namespace kp::os
