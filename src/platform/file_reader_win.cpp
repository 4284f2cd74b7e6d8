#include <windows.h>

#include <utility>
#include <vector>

#include "platform/file_reader.h"
#include "platform/wide_win.h"

namespace kp::os {

namespace {

HANDLE h(intptr_t v) { return reinterpret_cast<HANDLE>(v); }

// UTF-8 to UTF-16, refusing malformed input instead of replacing it.
bool widenStrict(const std::string& s, std::wstring* out) {
  if (s.empty()) return false;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  if (n <= 0) return false;
  out->assign(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      out->data(), n);
  return out->find(L'\0') == std::wstring::npos;
}

std::string finalName(HANDLE file) {
  std::vector<wchar_t> buf(512);
  for (int tries = 0; tries < 2; ++tries) {
    DWORD n = GetFinalPathNameByHandleW(file, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < buf.size()) {
      std::wstring_view p(buf.data(), n);
      auto cut = p.find_last_of(L"\\/");
      return narrow(cut == std::wstring_view::npos ? p : p.substr(cut + 1));
    }
    buf.resize(n + 1);
  }
  return {};
}

}  // namespace

void FileReader::close() {
  if (handle_ != kInvalid) CloseHandle(h(handle_));
  handle_ = kInvalid;
}

Result<FileReader> FileReader::open(const std::string& path) {
  std::wstring wpath;
  if (!widenStrict(path, &wpath)) return Error::of(ErrorKind::NotFound, "invalid file name");
  // Sharing delete and write lets the cache clean-up and the downloader go on
  // while a video is being streamed.
  // FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link or junction is opened
  // itself, not followed, and refused below.
  HANDLE file = CreateFileW(
      wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    DWORD attrs = GetFileAttributesW(wpath.c_str());
    ErrorKind kind = ErrorKind::Other;
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      kind = ErrorKind::NotRegular;
    else if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
             e == ERROR_BAD_PATHNAME || e == ERROR_FILENAME_EXCED_RANGE || e == ERROR_DIRECTORY)
      kind = ErrorKind::NotFound;
    return Error::of(kind, winErrorText(e));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  bool link = (GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
               (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
               IsReparseTagNameSurrogate(tag.ReparseTag));
  if (link || GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(file);
    return Error::of(ErrorKind::NotRegular, "not a regular file");
  }
  FileReader f;
  f.handle_ = reinterpret_cast<intptr_t>(file);
  f.size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  uint64_t ft = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                info.ftLastWriteTime.dwLowDateTime;
  constexpr uint64_t kEpochDiff = 116444736000000000ULL;  // 1601-01-01 to 1970-01-01 in 100 ns
  f.mtime_ = ft > kEpochDiff ? static_cast<int64_t>((ft - kEpochDiff) / 10000000ULL) : 0;
  f.name_ = finalName(file);
  return f;
}

std::string FileReader::storedName() const { return name_; }

int64_t FileReader::readAt(uint64_t offset, char* buf, size_t n) const {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!ReadFile(h(handle_), buf, want, &got, &ov)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return -1;
  }
  return static_cast<int64_t>(got);
}

// Streaming copies through readAt; the server's sockets use the completion
// port, which a direct file-to-socket send would have to share.
bool FileReader::canSendToSocket() { return false; }

int64_t FileReader::sendTo(uintptr_t, uint64_t, size_t, bool* wouldBlock) const {
  *wouldBlock = false;
  return -1;
}

}  // namespace kp::os
