// Monitors through user32 (GetDpiForMonitor of shcore.dll when the system has
// it), the version through RtlGetVersion of ntdll.dll.
#include <windows.h>

#include "platform/monitors.h"

namespace kp::os {
namespace {

static_assert(sizeof(MONITORINFO) == 40, "GetMonitorInfoW record");
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276, "RtlGetVersion record");

constexpr int kEffectiveDPI = 0;  // MDT_EFFECTIVE_DPI

using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);

// Looked up once; absent before Windows 8.1.
GetDpiForMonitorFn dpiForMonitor() {
  static const GetDpiForMonitorFn fn = [] {
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!shcore) return GetDpiForMonitorFn{};
    return reinterpret_cast<GetDpiForMonitorFn>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")));
  }();
  return fn;
}

// Called by EnumDisplayMonitors for every monitor; the user value is the
// list being filled. A monitor whose information cannot be read is skipped.
BOOL CALLBACK addMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM user) {
  auto* out = reinterpret_cast<std::vector<DisplayMonitor>*>(user);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& r = info.rcMonitor;
  DisplayMonitor m;
  m.x = r.left;
  m.y = r.top;
  m.w = r.right - r.left;
  m.h = r.bottom - r.top;
  m.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  m.dpi = 96;
  if (GetDpiForMonitorFn fn = dpiForMonitor()) {
    UINT dx = 0, dy = 0;
    if (fn(monitor, kEffectiveDPI, &dx, &dy) == S_OK && dx != 0) m.dpi = static_cast<int>(dx);
  }
  out->push_back(m);
  return TRUE;
}

}  // namespace

std::vector<DisplayMonitor> enumerateMonitors() {
  std::vector<DisplayMonitor> out;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&out));
  return out;
}

SystemVersion systemVersion() {
  SystemVersion v;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return v;
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (!fn) return v;
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (fn(&info) != 0) return v;
  v.windows = std::array<uint32_t, 3>{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
  return v;
}

}  // namespace kp::os
