#include <windows.h>

#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "platform/files.h"
#include "platform/wide_win.h"

namespace kp::os {

Status writeFileSynced(const std::string& path, std::string_view data) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error{"open " + path + ": " + winErrorText(GetLastError())};
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    DWORD done = 0;
    if (!WriteFile(h, p, chunk, &done, nullptr)) {
      Error e{"write " + path + ": " + winErrorText(GetLastError())};
      CloseHandle(h);
      return e;
    }
    p += done;
    left -= done;
  }
  if (!FlushFileBuffers(h)) {
    Error e{"sync " + path + ": " + winErrorText(GetLastError())};
    CloseHandle(h);
    return e;
  }
  CloseHandle(h);
  return {};
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Error{"rename " + from + " " + to + ": " + winErrorText(GetLastError())};
  return {};
}

Status createFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(fsPath(path), ec);
  if (ec) return Error{"mkdir " + path + ": " + ec.message()};
  return {};
}

Status syncFolder(const std::string&) { return {}; }

void setFolderSyncHookForTest(std::function<int(const std::string&)>) {}

namespace {

bool fileId(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BOOL ok = GetFileInformationByHandle(h, info);
  CloseHandle(h);
  return ok != FALSE;
}

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!fileId(a, &ia) || !fileId(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return narrow(std::wstring_view(buf, n));
}

}  // namespace kp::os
