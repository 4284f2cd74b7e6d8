#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/process_memory.h"

namespace kp::os {
namespace {

// The value of a "Name:   1234 kB" line, in bytes.
bool kbField(std::string_view text, std::string_view name, uint64_t* out) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!startsWith(line, name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    std::string_view value = trimSpace(line.substr(name.size() + 1));
    uint64_t kb = 0;
    size_t i = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
      if (kb > (UINT64_MAX - 9) / 10 / 1024) return false;
      kb = kb * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    if (i == 0) return false;
    *out = kb * 1024;
    return true;
  }
  return false;
}

}  // namespace

Result<uint64_t> processMemory(int64_t pid) {
  if (pid <= 0) return Error{"нет такого процесса"};
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string text;
  uint64_t bytes = 0;
  if (readFile(dir + "/smaps_rollup", &text) && kbField(text, "Pss", &bytes)) return bytes;
  if (readFile(dir + "/status", &text) && kbField(text, "VmRSS", &bytes)) return bytes;
  return Error{"память процесса " + std::to_string(pid) + " не прочитать"};
}

Result<SystemMemory> systemMemory() {
  std::string text;
  SystemMemory m;
  if (!readFile("/proc/meminfo", &text) || !kbField(text, "MemTotal", &m.total) ||
      !kbField(text, "MemAvailable", &m.available))
    return Error{"память системы не прочитать (/proc/meminfo)"};
  return m;
}

}  // namespace kp::os
