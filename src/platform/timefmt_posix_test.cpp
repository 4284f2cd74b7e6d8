// Local times with their offset, in fixed zones.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "platform/os.h"
#include "platform/timefmt.h"

namespace kp {
namespace {

// tzset() makes the C library reread TZ after each change.
TEST(Rfc3339Local, LocalTimeWithOffsetOrZ) {
  std::string at = formatRFC3339Local(std::time(nullptr));
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << at;
  auto saved = os::getEnv("TZ");
  os::setEnv("TZ", "UTC0");
  tzset();
  EXPECT_EQ(formatRFC3339Local(1740791553), "2025-03-01T01:12:33Z");
  // POSIX TZ offsets count westward, so "-3" means three hours ahead of UTC.
  os::setEnv("TZ", "MSK-3");
  tzset();
  EXPECT_EQ(formatRFC3339Local(1740791553), "2025-03-01T04:12:33+03:00");
  // West of UTC with a half hour: the local date falls back into February, and the minutes of the
  // offset are exercised.
  os::setEnv("TZ", "XST5:30");
  tzset();
  EXPECT_EQ(formatRFC3339Local(1740791553), "2025-02-28T19:42:33-05:30");
  os::setEnv("TZ", saved);
  tzset();
}

}  // namespace
}  // namespace kp
