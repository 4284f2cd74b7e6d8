#include "remote/monitors.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "app/app.h"
#include "platform/monitors.h"
#include "remote/remote_config.h"

namespace kp {

int Monitor::scalePct() const {
  if (DPI <= 0) return 100;
  return (DPI * 100 + 48) / 96;
}

void sortMonitors(std::vector<Monitor>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Monitor& a, const Monitor& b) {
    if (a.Primary != b.Primary) return a.Primary;
    if (a.X != b.X) return a.X < b.X;
    return a.Y < b.Y;
  });
}

std::vector<Monitor> listMonitors() {
  static std::mutex enumeration;
  std::lock_guard lock(enumeration);
  std::vector<Monitor> out;
  for (const os::DisplayMonitor& m : os::enumerateMonitors())
    out.push_back({m.x, m.y, m.w, m.h, m.dpi, m.primary});
  sortMonitors(out);
  return out;
}

std::optional<Monitor> monitorByNumber(const std::vector<Monitor>& list, int64_t n) {
  if (list.empty()) return std::nullopt;
  if (n >= 1 && n <= static_cast<int64_t>(list.size())) return list[static_cast<size_t>(n - 1)];
  return list.front();
}

int64_t wantedMonitor(App& app) {
  std::lock_guard lock(app.mu);
  if (app.remote && app.remote->area && app.remote->area->monitor > 1)
    return app.remote->area->monitor;
  return 0;
}

std::string describeMonitors(const std::vector<Monitor>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    const Monitor& m = list[i];
    if (i > 0) out += "; ";
    out += fmt::format("{}: {}×{}", i + 1, m.W, m.H);
    if (m.Primary)
      out += " основной";
    else
      out += fmt::format(" {:+d}{:+d}", m.X, m.Y);
    out += fmt::format(" {}%", m.scalePct());
  }
  return out;
}

std::string windowsVersionName(uint32_t major, uint32_t minor, uint32_t build) {
  const char* name = "Windows 10";
  if (major == 10 && build >= 22000)
    name = "Windows 11";
  else if (major < 10)
    name = "Windows";
  return fmt::format("{} ({}.{}.{})", name, major, minor, build);
}

std::string windowsVersion() {
  os::SystemVersion v = os::systemVersion();
  if (v.windows) return windowsVersionName((*v.windows)[0], (*v.windows)[1], (*v.windows)[2]);
  return v.line;
}

}  // namespace kp
