// Autostart on Windows: one value in the current user's Run key.
#include <windows.h>

#include "platform/autostart.h"
#include "platform/names.h"
#include "platform/wide_win.h"

namespace kp::os {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring valueName() { return widen(names::kProduct); }

// The system's text for an error code: US English where the system has it,
// else the system's language; line ends at the end removed; "winapi error #"
// and the number when there is no text.
std::string systemErrorText(DWORD code) {
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n && buf) {
      std::wstring_view w(buf, n);
      while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r')) w.remove_suffix(1);
      std::string out = narrow(w);
      LocalFree(buf);
      return out;
    }
    if (buf) LocalFree(buf);
  }
  return "winapi error #" + std::to_string(code);
}

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

}  // namespace

std::string autostartLocation() {
  return "HKCU\\" + narrow(kRunKey) + "\\" + std::string(names::kProduct);
}

Status registerAutostart(const std::string& exe) {
  Key key;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &key.h, nullptr);
  if (rc != ERROR_SUCCESS) {
    key.h = nullptr;
    return Error{"не удалось открыть раздел автозапуска: " + systemErrorText(static_cast<DWORD>(rc))};
  }
  std::wstring data = L"\"" + widen(exe) + L"\"";
  // The stated size counts the terminating zero character.
  DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  rc = RegSetValueExW(key.h, valueName().c_str(), 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  if (rc != ERROR_SUCCESS)
    return Error{"не удалось записать автозапуск: " + systemErrorText(static_cast<DWORD>(rc))};
  return {};
}

Status unregisterAutostart() {
  Key key;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key.h);
  if (rc != ERROR_SUCCESS) {
    key.h = nullptr;
    return Error{systemErrorText(static_cast<DWORD>(rc))};
  }
  rc = RegDeleteValueW(key.h, valueName().c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return Error{"не удалось убрать автозапуск: " + systemErrorText(static_cast<DWORD>(rc))};
  return {};
}

std::optional<std::string> readAutostart() {
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, valueName().c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                   &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, valueName().c_str(), RRF_RT_REG_SZ, nullptr,
                   buf.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return narrow(buf);
}

}  // namespace kp::os
