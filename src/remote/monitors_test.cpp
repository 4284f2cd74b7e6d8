#include "remote/monitors.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/app.h"
#include "remote/remote_config.h"

namespace kp {
namespace {

Monitor mon(int x, int y, int w, int h, bool primary, int dpi = 96) {
  return Monitor{x, y, w, h, dpi, primary};
}

TEST(MonitorScale, RoundsToNearestPercent) {
  struct Case {
    int dpi;
    int want;
  } cases[] = {{144, 150}, {120, 125}, {96, 100}, {192, 200}, {168, 175},
               {100, 104}, {108, 113}, {0, 100},  {-96, 100}, {1, 1}};
  for (const auto& c : cases) {
    Monitor m;
    m.DPI = c.dpi;
    EXPECT_EQ(m.scalePct(), c.want) << "DPI " << c.dpi;
  }
}

TEST(MonitorOrder, PrimaryThenLeftToRightThenTopToBottom) {
  struct Case {
    const char* name;
    std::vector<Monitor> enumerated;
    std::vector<Monitor> want;
  } cases[] = {
      {"one monitor", {mon(0, 0, 1920, 1080, true)}, {mon(0, 0, 1920, 1080, true)}},
      {"primary enumerated last, other one to its left",
       {mon(-1920, 0, 1920, 1080, false), mon(0, 0, 2560, 1440, true)},
       {mon(0, 0, 2560, 1440, true), mon(-1920, 0, 1920, 1080, false)}},
      {"two sharing a left edge: the upper first",
       {mon(1920, 1080, 1280, 1024, false), mon(0, 0, 1920, 1080, true),
        mon(1920, 0, 1280, 1024, false)},
       {mon(0, 0, 1920, 1080, true), mon(1920, 0, 1280, 1024, false),
        mon(1920, 1080, 1280, 1024, false)}},
      {"equal in all keys keep the enumeration order",
       {mon(100, 0, 800, 600, false, 120), mon(0, 0, 800, 600, true),
        mon(100, 0, 1024, 768, false, 144)},
       {mon(0, 0, 800, 600, true), mon(100, 0, 800, 600, false, 120),
        mon(100, 0, 1024, 768, false, 144)}},
  };
  for (auto& c : cases) {
    sortMonitors(c.enumerated);
    EXPECT_EQ(c.enumerated, c.want) << c.name;
  }
}

TEST(MonitorChoice, ByNumberWithFallbackToFirst) {
  const std::vector<Monitor> two = {mon(0, 0, 1920, 1080, true), mon(1920, 0, 1280, 1024, false)};
  struct Case {
    int64_t n;
    int wantW;
  } cases[] = {{1, 1920}, {2, 1280}, {0, 1920}, {3, 1920}, {-1, 1920}, {int64_t{1} << 40, 1920}};
  for (const auto& c : cases) {
    auto m = monitorByNumber(two, c.n);
    ASSERT_TRUE(m) << c.n;
    EXPECT_EQ(m->W, c.wantW) << c.n;
  }
  const std::vector<Monitor> one = {mon(0, 0, 800, 600, true)};
  EXPECT_EQ(monitorByNumber(one, 2), one.front());
  EXPECT_FALSE(monitorByNumber({}, 1));
  EXPECT_FALSE(monitorByNumber({}, 0));
}

TEST(WantedMonitor, AreaNumberAboveOneElseNoPreference) {
  App app;
  EXPECT_EQ(wantedMonitor(app), 0);  // no settings yet
  app.remote = std::make_shared<const RemoteConfig>();
  EXPECT_EQ(wantedMonitor(app), 0);  // settings without an area
  for (int64_t n : {0, 1, 2, 3, 16}) {
    auto rc = std::make_shared<RemoteConfig>();
    rc->area = LEDArea{0, 0, 1920, 1080, "crop", n};
    app.remote = rc;
    EXPECT_EQ(wantedMonitor(app), n > 1 ? n : 0) << n;
  }
  // The wanted number is kept even when it is beyond the monitors attached;
  // the choice by number then falls back to the first monitor.
  EXPECT_EQ(monitorByNumber({mon(0, 0, 1920, 1080, true)}, wantedMonitor(app))->W, 1920);
}

TEST(MonitorDescription, OneLineForAll) {
  EXPECT_EQ(describeMonitors({}), "");
  EXPECT_EQ(describeMonitors({mon(0, 0, 1920, 1080, true), mon(1920, 0, 1280, 1024, false, 120)}),
            "1: 1920×1080 основной 100%; 2: 1280×1024 +1920+0 125%");
  // A monitor left of and above the primary one; a DPI the system could not tell.
  EXPECT_EQ(describeMonitors({mon(0, 0, 3840, 2160, true, 144), mon(-1920, -300, 1920, 1080, false),
                              mon(-1920, 780, 1024, 768, false, 0)}),
            "1: 3840×2160 основной 150%; 2: 1920×1080 -1920-300 100%; 3: 1024×768 -1920+780 100%");
}

TEST(WindowsVersionName, BuildDecidesBetween10And11) {
  struct Case {
    uint32_t major, minor, build;
    const char* want;
  } cases[] = {
      {10, 0, 21999, "Windows 10 (10.0.21999)"}, {10, 0, 22000, "Windows 11 (10.0.22000)"},
      {10, 0, 22631, "Windows 11 (10.0.22631)"}, {6, 1, 7601, "Windows (6.1.7601)"},
      {6, 3, 9600, "Windows (6.3.9600)"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsVersionName(c.major, c.minor, c.build), c.want);
}

}  // namespace
}  // namespace kp
