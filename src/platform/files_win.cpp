#include <windows.h>

#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include <vector>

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

Status copyFileSynced(const std::string& source, const std::string& dest) {
  HANDLE in = CreateFileW(widen(source).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return Error{"open " + source + ": " + winErrorText(GetLastError())};
  std::wstring wdest = widen(dest);
  HANDLE out = CreateFileW(wdest.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    Error e{"open " + dest + ": " + winErrorText(GetLastError())};
    CloseHandle(in);
    return e;
  }
  auto fail = [&](Error e) {
    CloseHandle(out);
    DeleteFileW(wdest.c_str());
    CloseHandle(in);
    return Status(std::move(e));
  };
  std::vector<char> buf(256 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return fail(Error{"read " + source + ": " + winErrorText(GetLastError())});
    if (got == 0) break;
    const char* p = buf.data();
    DWORD left = got;
    while (left > 0) {
      DWORD done = 0;
      if (!WriteFile(out, p, left, &done, nullptr))
        return fail(Error{"write " + dest + ": " + winErrorText(GetLastError())});
      p += done;
      left -= done;
    }
  }
  if (!FlushFileBuffers(out)) {
    Error e{"sync " + dest + ": " + winErrorText(GetLastError())};
    CloseHandle(out);
    CloseHandle(in);
    return e;
  }
  Status closed;
  if (!CloseHandle(out)) closed = Error{"close " + dest + ": " + winErrorText(GetLastError())};
  CloseHandle(in);
  return closed;
}

Status createPrivateFile(const std::string& path, std::string_view data) {
  // The new file takes the access rules of its folder (in the user's profile:
  // the user alone).
  std::wstring wpath = widen(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error{"create " + path + ": " + winErrorText(GetLastError())};
  DWORD done = 0;
  bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr) &&
            done == data.size() && FlushFileBuffers(h);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(wpath.c_str());
    return Error{"write " + path + ": " + winErrorText(err)};
  }
  return {};
}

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

Result<DiskSpace> diskSpace(const std::string& folder) {
  ULARGE_INTEGER available{}, capacity{};
  if (!GetDiskFreeSpaceExW(widen(folder).c_str(), &available, &capacity, nullptr))
    return Error{"disk space of " + folder + ": " + winErrorText(GetLastError())};
  return DiskSpace{static_cast<int64_t>(capacity.QuadPart),
                   static_cast<int64_t>(available.QuadPart)};
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return narrow(std::wstring_view(buf, n));
}

}  // namespace kp::os
