#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>

#include <algorithm>
#include <string>

#include "platform/handle_win.h"
#include "platform/process_memory.h"
#include "platform/wide_win.h"

namespace kp::os {

Result<uint64_t> processMemory(int64_t pid) {
  if (pid <= 0) return Error{"нет такого процесса"};
  Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid())
    return Error{"процесс " + std::to_string(pid) + ": " + winErrorText(GetLastError())};
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof(pmc);
  if (!GetProcessMemoryInfo(h.h, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof(pmc)))
    return Error{"процесс " + std::to_string(pid) + ": " + winErrorText(GetLastError())};
  // Private bytes: the process's commit charge. Wine fills in only the
  // older member of the two.
  return static_cast<uint64_t>(std::max(pmc.PrivateUsage, pmc.PagefileUsage));
}

Result<SystemMemory> systemMemory() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof(ms);
  if (!GlobalMemoryStatusEx(&ms)) return Error{"память системы: " + winErrorText(GetLastError())};
  return SystemMemory{static_cast<uint64_t>(ms.ullTotalPhys),
                      static_cast<uint64_t>(ms.ullAvailPhys)};
}

}  // namespace kp::os
