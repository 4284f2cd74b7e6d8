#include "platform/log.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/timefmt.h"

namespace kp {
namespace {

using namespace std::chrono_literals;

TEST(Duration, GoTextForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {300ms, "300ms"},    {20s, "20s"},      {2min, "2m0s"},
      {62500ms, "1m2.5s"}, {1h, "1h0m0s"},      {3723s, "1h2m3s"}, {1500us, "1.5ms"},
      {999ns, "999ns"},    {1001ns, "1.001µs"}, {-2s, "-2s"},      {1s + 1ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(Log, RecordFormat) {
  std::time_t t = std::time(nullptr);
  std::tm tm = os::localTime(t);
  std::string rec = log::formatRecord(t, "привет");
  char want[64];
  std::snprintf(want, sizeof want, "%04d/%02d/%02d %02d:%02d:%02d привет\n", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(rec, want);
  // A message that already ends with a line break gets no second one.
  EXPECT_EQ(log::formatRecord(t, "x\n").substr(20), "x\n");
  EXPECT_EQ(log::formatRecord(t, "").substr(19), " \n");
}

}  // namespace
}  // namespace kp
