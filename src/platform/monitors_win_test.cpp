#include <gtest/gtest.h>
#include <windows.h>

#include <regex>
#include <sstream>

#include "platform/os.h"
#include "platform/power.h"
#include "remote/monitors.h"

namespace kp {
namespace {

// Run by the Linux suite under wine on an Xorg it set up; it names the
// monitors it expects as "x,y,w,h,dpi,primary;" entries in numbering order.
TEST(MonitorsWin, SameMonitorsAsTheXServer) {
  auto expected = os::getEnv("KP_TEST_EXPECT_MONITORS");
  if (!expected) GTEST_SKIP() << "runs from the Linux suite with an X server of its own";
  std::vector<Monitor> want;
  std::stringstream entries(*expected);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    Monitor m;
    int primary = 0;
    ASSERT_EQ(
        std::sscanf(entry.c_str(), "%d,%d,%d,%d,%d,%d", &m.X, &m.Y, &m.W, &m.H, &m.DPI, &primary),
        6)
        << entry;
    m.Primary = primary != 0;
    want.push_back(m);
  }
  ASSERT_FALSE(want.empty());

  os::setDPIAware();
  auto list = listMonitors();
  EXPECT_EQ(list, want);
  // A monitor left of the primary one is described with its negative position.
  std::string text = describeMonitors(list);
  for (size_t i = 1; i < want.size(); ++i) {
    std::string pos = (want[i].X < 0 ? "" : "+") + std::to_string(want[i].X) +
                      (want[i].Y < 0 ? "" : "+") + std::to_string(want[i].Y);
    EXPECT_NE(text.find(std::to_string(i + 1) + ": " + std::to_string(want[i].W) + "×" +
                        std::to_string(want[i].H) + " " + pos + " "),
              std::string::npos)
        << text;
  }
}

TEST(MonitorsWin, VersionFromRtlGetVersion) {
  std::string v = windowsVersion();
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(Windows( 10| 11)? \(\d+\.\d+\.\d+\))"))) << v;
}

TEST(PowerWin, KeepAwakeRequestIsMade) {
  os::keepAwake();
  for (int i = 0; i < 250 && !os::keepAwakeActive(); ++i) Sleep(20);
  EXPECT_TRUE(os::keepAwakeActive());
}

}  // namespace
}  // namespace kp
