#include <windows.h>
#include <shellapi.h>

#include <ctime>

#include "platform/os.h"
#include "platform/wide_win.h"

namespace kp::os {

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    if (buf.size() > 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wname = widen(name);
  if (value) {
    std::wstring wv = widen(*value);
    SetEnvironmentVariableW(wname.c_str(), wv.c_str());
    _wputenv_s(wname.c_str(), wv.c_str());
  } else {
    SetEnvironmentVariableW(wname.c_str(), nullptr);
    _wputenv_s(wname.c_str(), L"");
  }
}

std::vector<std::string> processArgs(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

static bool writeHandle(HANDLE h, const char* data, size_t size) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  while (size > 0) {
    DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(h, data, chunk, &done, nullptr)) return false;
    data += done;
    size -= done;
  }
  return true;
}

bool writeStdout(const char* data, size_t size) {
  return writeHandle(GetStdHandle(STD_OUTPUT_HANDLE), data, size);
}
bool writeStderr(const char* data, size_t size) {
  return writeHandle(GetStdHandle(STD_ERROR_HANDLE), data, size);
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

Result<AppendFile> AppendFile::open(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write an atomic
  // append; sharing delete lets the guardian rotate the log the worker holds.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error{"open " + path + ": " + winErrorText(GetLastError())};
  AppendFile f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

bool AppendFile::write(const char* data, size_t size) {
  if (!isOpen()) return false;
  return writeHandle(reinterpret_cast<HANDLE>(handle_), data, size);
}

void AppendFile::close() {
  if (isOpen()) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kInvalid;
  }
}

std::string lastErrorText() { return winErrorText(GetLastError()); }

int64_t openFileLimit() { return 0; }
int64_t raiseOpenFileLimit() { return 0; }

}  // namespace kp::os
