#include <windows.h>

#include "platform/browsers.h"
#include "platform/os.h"
#include "platform/wide_win.h"

namespace kp::os {

namespace {

struct Candidate {
  const char* envVar;  // nullptr: the App Paths entry of appPathName
  const char* below;
  const char* appPathName;
};

constexpr char kEdge[] = "Microsoft\\Edge\\Application\\msedge.exe";
constexpr char kChrome[] = "Google\\Chrome\\Application\\chrome.exe";
constexpr char kYandex[] = "Yandex\\YandexBrowser\\Application\\browser.exe";

constexpr Candidate kCandidates[] = {
    {"ProgramFiles(x86)", kEdge, nullptr},   {"ProgramFiles", kEdge, nullptr},
    {nullptr, nullptr, "msedge.exe"},        {"ProgramFiles", kChrome, nullptr},
    {"ProgramFiles(x86)", kChrome, nullptr}, {"LOCALAPPDATA", kChrome, nullptr},
    {nullptr, nullptr, "chrome.exe"},        {"LOCALAPPDATA", kYandex, nullptr},
    {"ProgramFiles", kYandex, nullptr},      {"ProgramFiles(x86)", kYandex, nullptr},
};

}  // namespace

std::vector<std::string> browserCandidates() {
  std::vector<std::string> out;
  for (const Candidate& c : kCandidates) {
    if (!c.envVar) {
      std::string p = appPath(c.appPathName);
      if (!p.empty()) out.push_back(p);
      continue;
    }
    // An empty base would leave a path relative to the working folder.
    std::string base = getEnv(c.envVar).value_or("");
    if (base.empty()) continue;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    out.push_back(base + c.below);
  }
  return out;
}

std::string appPath(const std::string& exeName) {
  std::wstring sub = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + widen(exeName);
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    wchar_t buf[1024] = {};
    DWORD type = 0;
    DWORD size = sizeof buf;
    LSTATUS st =
        RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    size_t units = std::min<size_t>(size / sizeof(wchar_t), 1024);
    std::wstring_view text(buf, units);
    text = text.substr(0, text.find(L'\0'));
    if (!text.empty()) return narrow(text);
  }
  return {};
}

}  // namespace kp::os
