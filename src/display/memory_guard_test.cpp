// The browser's memory guard on a scripted clock: when it restarts the
// browser, why, and what it logs meanwhile.
#include "display/memory_guard.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using SteadyAt = std::chrono::steady_clock::time_point;
constexpr uint64_t MiB = kMiB;

SteadyAt at(std::chrono::minutes m) { return SteadyAt{} + 1000h + m; }

BrowserMemory mb(uint64_t n, int processes = 8) { return {n * MiB, processes}; }

os::SystemMemory plenty() { return {8192 * MiB, 4096 * MiB}; }

// Opening hours: the same open span every day, black outside it.
std::shared_ptr<const RemoteConfig> hours(int from, int to) {
  auto rc = std::make_shared<RemoteConfig>();
  rc->blackOutside = true;
  rc->hours = WeekHours(7, {{from, to}});
  return rc;
}

constexpr int kWednesday = 2;
PointTime wed(int h, int m = 0) { return {kWednesday, h * 60 + m}; }

TEST(MemoryGuard, WhenAndWhyOverTheLimit) {
  const std::string over = "память браузера 1200 МБ больше предела 1000 МБ";
  // Open 24 hours except Thursday, which is black all day.
  auto thursdayBlack = std::make_shared<RemoteConfig>();
  thursdayBlack->blackOutside = true;
  thursdayBlack->hours = WeekHours(7, {{0, 1440}});
  (*thursdayBlack->hours)[3] = {};
  // Open 24 hours except Sunday.
  auto sundayBlack = std::make_shared<RemoteConfig>(*thursdayBlack);
  sundayBlack->hours = WeekHours(7, {{0, 1440}});
  (*sundayBlack->hours)[6] = {};

  struct Case {
    std::string what;
    Result<BrowserMemory> browser;
    std::optional<os::SystemMemory> system;
    PointTime point;
    std::shared_ptr<const RemoteConfig> rc;
    std::string restart;  // the reason of a restart now
    std::string wait;     // the reason of a wait (logged too)
  } cases[] = {
      {"under the limit, black now", mb(900), plenty(), wed(23), hours(480, 1320), "", ""},
      {"at the limit exactly", mb(1000), plenty(), wed(3, 30), nullptr, "", ""},
      {"under the limit, machine out of memory", mb(900), os::SystemMemory{8192 * MiB, 100 * MiB},
       wed(14), nullptr, "", ""},
      {"memory unreadable", Error{"нет списка процессов"}, plenty(), wed(3, 30), nullptr, "", ""},
      {"over, closed hours now", mb(1200), plenty(), wed(23), hours(480, 1320),
       over + ", экран сейчас чёрный", ""},
      {"over, black later today", mb(1200), plenty(), wed(14), hours(480, 1320), "",
       over + " — браузер будет перезапущен с началом чёрного экрана в 22:00"},
      // The night window of a point with black hours is passed by: its black
      // screen costs no picture at all.
      {"over, night, black later today", mb(1200), plenty(), wed(3, 30), hours(0, 1320), "",
       over + " — браузер будет перезапущен с началом чёрного экрана в 22:00"},
      {"over, black from tomorrow's midnight", mb(1200), plenty(), wed(23, 30), thursdayBlack, "",
       over + " — браузер будет перезапущен с началом чёрного экрана в 00:00"},
      {"over, night, black only on Sunday", mb(1200), plenty(), wed(3, 30), sundayBlack,
       over + ", ночное время (03:00–05:00)", ""},
      {"over, night, no settings", mb(1200), plenty(), wed(3), nullptr,
       over + ", ночное время (03:00–05:00)", ""},
      {"over, the night ends at 05:00", mb(1200), plenty(), wed(5), nullptr, "",
       over + " — браузер будет перезапущен ночью, между 03:00 и 05:00"},
      {"over, day, no settings", mb(1200), plenty(), wed(14), nullptr, "",
       over + " — браузер будет перезапущен ночью, между 03:00 и 05:00"},
      {"over, day, 200 MB of 8 GB left", mb(1200), os::SystemMemory{8192 * MiB, 200 * MiB},
       wed(14), hours(480, 1320),
       over + ", а свободной памяти в системе осталось 200 МБ из 8192 МБ", ""},
      {"over, day, under 5% of 16 GB left", mb(1200), os::SystemMemory{16384 * MiB, 800 * MiB},
       wed(14), nullptr, over + ", а свободной памяти в системе осталось 800 МБ из 16384 МБ", ""},
      {"over, day, 1 GB of 16 GB left", mb(1200), os::SystemMemory{16384 * MiB, 1024 * MiB},
       wed(14), nullptr, "", over + " — браузер будет перезапущен ночью, между 03:00 и 05:00"},
      {"over, day, the machine's memory unknown", mb(1200), std::nullopt, wed(14), nullptr, "",
       over + " — браузер будет перезапущен ночью, между 03:00 и 05:00"},
  };
  MemoryGuardTimings timings;
  for (const auto& c : cases) {
    testing::LogCapture log;
    MemoryGuard guard(memoryLimits(1000), timings, at(0min));
    EXPECT_FALSE(guard.due(at(4min)));
    ASSERT_TRUE(guard.due(at(5min)));
    MemoryVerdict v = guard.sample(at(5min), c.browser, c.system, c.point, c.rc.get());
    using Act = MemoryVerdict::Act;
    Act want = !c.restart.empty() ? Act::restart : !c.wait.empty() ? Act::wait : Act::keep;
    EXPECT_EQ(v.act, want) << c.what;
    EXPECT_EQ(v.reason, c.restart + c.wait) << c.what;
    std::vector<std::string> logged;
    if (!c.wait.empty()) logged.push_back(c.wait);
    EXPECT_EQ(log.lines(), logged) << c.what;
    // A restart that waits for its moment looks for it every minute.
    auto nextSample = want == Act::wait ? 6min : 10min;
    EXPECT_FALSE(guard.due(at(nextSample) - 1s)) << c.what;
    EXPECT_TRUE(guard.due(at(nextSample))) << c.what;
  }
}

// The automatic limit: 1.5 GB until the browser has run an hour, then three
// times the level it settled at, if that is more. The memory is logged once
// an hour; that the browser is over its limit, once per launch.
TEST(MemoryGuard, SettledLimitHourlyLineAndOneWaitingLinePerLaunch) {
  testing::LogCapture log;
  MemoryGuardTimings timings;
  MemoryGuard guard(memoryLimits(0), timings, at(0min));
  guard.launched(at(0min));
  auto sample = [&](int minute, uint64_t megabytes, PointTime point) {
    return guard.sample(at(std::chrono::minutes(minute)), mb(megabytes, 9), plenty(), point,
                        nullptr);
  };
  EXPECT_EQ(guard.limit(), 1536 * MiB);
  // Before the hour the floor holds, whatever the level.
  EXPECT_FALSE(sample(55, 1500, wed(14)).restart());
  EXPECT_EQ(guard.limit(), 1536 * MiB);
  EXPECT_TRUE(log.lines().empty());
  // The first sample after the hour settles the level: 3 × 700 MB.
  EXPECT_FALSE(sample(60, 700, wed(14)).restart());
  EXPECT_EQ(guard.limit(), 2100 * MiB);
  EXPECT_FALSE(sample(65, 2000, wed(14)).restart());
  // Over the limit in the day: one line, however many samples follow.
  for (int m = 70; m < 120; m += 5)
    EXPECT_EQ(sample(m, 2200 + m, wed(14)).act, MemoryVerdict::Act::wait) << m;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "память браузера: 700 МБ, процессов: 9 (предел 2100 МБ)",
                             "память браузера 2270 МБ больше предела 2100 МБ — браузер будет "
                             "перезапущен ночью, между 03:00 и 05:00",
                         }));
  EXPECT_EQ(sample(120, 2400, wed(3)).reason,
            "память браузера 2400 МБ больше предела 2100 МБ, ночное время (03:00–05:00)");
  EXPECT_EQ(log.lines().back(), "память браузера: 2400 МБ, процессов: 9 (предел 2100 МБ)");

  // A new launch settles anew; a small level keeps the floor.
  guard.launched(at(121min));
  EXPECT_EQ(guard.limit(), 1536 * MiB);
  EXPECT_FALSE(sample(181, 300, wed(14)).restart());
  EXPECT_EQ(guard.limit(), 1536 * MiB);
  size_t before = log.lines().size();
  EXPECT_FALSE(sample(186, 1600, wed(14)).restart());
  EXPECT_FALSE(sample(191, 1700, wed(14)).restart());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(),
            "память браузера 1600 МБ больше предела 1536 МБ — браузер будет перезапущен ночью, "
            "между 03:00 и 05:00");
  // An unreadable browser is logged as such at the hour.
  EXPECT_FALSE(
      guard.sample(at(250min), Error{"список процессов не получен"}, plenty(), wed(14), nullptr)
          .restart());
  EXPECT_EQ(log.lines().back(), "память браузера не прочитать: список процессов не получен");
}

// Past the limit while playing, under it again once the screen is black (a
// black screen frees the picture's memory): the restart announced is still
// made, at the black screen; a new launch owes none.
TEST(MemoryGuard, ARestartOnceDueIsMadeWhenTheReadingFallsBack) {
  testing::LogCapture log;
  MemoryGuardTimings timings;
  MemoryGuard guard(memoryLimits(420), timings, at(0min));
  auto rc = hours(480, 1320);
  auto sample = [&](int minute, uint64_t megabytes, PointTime point) {
    return guard.sample(at(std::chrono::minutes(minute)), mb(megabytes), plenty(), point, rc.get());
  };
  EXPECT_EQ(sample(5, 410, wed(21, 40)).act, MemoryVerdict::Act::keep);
  EXPECT_EQ(sample(10, 421, wed(21, 45)).act, MemoryVerdict::Act::wait);
  // From now on the moment is looked for every minute, not every 5: the
  // restart comes within a minute of the black screen's start.
  for (int m = 11; m < 25; ++m) {
    ASSERT_TRUE(guard.due(at(std::chrono::minutes(m)))) << m;
    EXPECT_EQ(sample(m, 418, wed(21, 35 + m)).act, MemoryVerdict::Act::wait) << m;
  }
  ASSERT_TRUE(guard.due(at(25min)));
  MemoryVerdict v = sample(25, 405, wed(22, 0));
  EXPECT_EQ(v.act, MemoryVerdict::Act::restart);
  EXPECT_EQ(v.reason, "память браузера 421 МБ больше предела 420 МБ, экран сейчас чёрный");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "память браузера 421 МБ больше предела 420 МБ — браузер будет "
                             "перезапущен с началом чёрного экрана в 22:00",
                         }));
  guard.launched(at(26min));
  EXPECT_EQ(sample(31, 405, wed(22, 6)).act, MemoryVerdict::Act::keep);
}

TEST(MemoryGuard, ConfiguredLimitIsKept) {
  EXPECT_EQ(memoryLimits(0).configured, 0u);
  EXPECT_EQ(memoryLimits(-5).configured, 0u);
  EXPECT_EQ(memoryLimits(800).configured, 800 * MiB);
  MemoryGuardTimings timings;
  MemoryGuard guard(memoryLimits(800), timings, at(0min));
  // Neither the floor nor the settled level move a configured limit.
  EXPECT_FALSE(guard.sample(at(60min), mb(100), plenty(), wed(14), nullptr).restart());
  EXPECT_EQ(guard.limit(), 800 * MiB);
  EXPECT_TRUE(guard.sample(at(65min), mb(801), plenty(), wed(3), nullptr).restart());
}

}  // namespace
}  // namespace kp
