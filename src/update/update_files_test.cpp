// The update folder's files and the rule for a permitted restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "platform/os.h"
#include "remote/tzdb.h"
#include "testing/testutil.h"
#include "update/update.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeText;

// An instant given in UTC.
TimePoint utc(int year, int month, int day, int h, int m, int s) {
  // The days become seconds and the time of day is added without a range check: 17:30:00 adds 17 *
  // 3600 + 30 * 60 = 63000 seconds to the day's start.
  int64_t days = tzdb::daysFromCivil(year, month, day);
  return TimePoint(std::chrono::seconds(days * 86400 + h * 3600 + m * 60 + s));
}

// The first four rows stand on both edges of the window: 03:00:00 is inside, 05:00:00 is already
// outside. The New York rows need the zone's summer time: 07:30 UTC is night in July but only
// 02:30 in January, so a fixed offset would fail one of them.
TEST(NightWindow, HoursThreeAndFourInThePointsZone) {
  struct Case {
    TimePoint t;
    const char* zone;
    bool want;
  } cases[] = {
      {utc(2025, 3, 1, 0, 0, 0), "Europe/Moscow", true},        // 03:00:00 MSK
      {utc(2025, 3, 1, 1, 59, 59), "Europe/Moscow", true},      // 04:59:59
      {utc(2025, 3, 1, 2, 0, 0), "Europe/Moscow", false},       // 05:00:00
      {utc(2025, 2, 28, 23, 59, 59), "Europe/Moscow", false},   // 02:59:59
      {utc(2025, 3, 1, 17, 30, 0), "Asia/Vladivostok", true},   // 03:30 the next day
      {utc(2024, 7, 1, 7, 30, 0), "America/New_York", true},    // 03:30 EDT
      {utc(2024, 1, 15, 7, 30, 0), "America/New_York", false},  // 02:30 EST
      {utc(2024, 1, 15, 8, 30, 0), "America/New_York", true},   // 03:30 EST
  };
  for (const auto& c : cases) EXPECT_EQ(nightWindow(c.t, c.zone), c.want) << c.zone;
}

TEST(NightWindow, EmptyOrUnknownZoneFollowsLocalTime) {
  int nights = 0;
  for (int h = 0; h < 24; ++h) {
    TimePoint t = utc(2025, 6, 10, h, 20, 0);
    // The expected hour comes from the machine's own zone, so the test does not depend on where it
    // runs.
    int localHour =
        os::localTime(
            static_cast<std::time_t>(
                std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()))
            .tm_hour;
    bool want = localHour == 3 || localHour == 4;
    nights += want;
    EXPECT_EQ(nightWindow(t, ""), want) << h;
    EXPECT_EQ(nightWindow(t, "Mars/Olympus_Mons"), want) << h;
  }
  // Guards the loop itself: 24 hourly instants should meet local hours 3 and 4 once each. Without
  // this count, a want that stayed false would agree with a nightWindow that never says yes.
  EXPECT_EQ(nights, 2);
}

TEST(CanRestartNow, ImmediateUrgentIdleOrNight) {
  const TimePoint afternoon = utc(2025, 3, 1, 11, 0, 0);  // 14:00 in Moscow
  const TimePoint night = utc(2025, 3, 1, 0, 30, 0);      // 03:30 in Moscow
  // The first row is the refusal: a token, two items, afternoon, no flags. Each later row changes
  // just one field of it, so each condition is shown to be enough by itself.
  struct Case {
    bool immediately, urgent;
    const char* token;
    std::optional<int> items;  // nullopt: no playlist at all
    TimePoint now;
    bool want;
  } cases[] = {
      {false, false, "tok", 2, afternoon, false},
      {false, false, "tok", 2, night, true},
      {true, false, "tok", 2, afternoon, true},
      {false, true, "tok", 2, afternoon, true},
      {false, false, "", 2, afternoon, true},
      {false, false, "tok", 0, afternoon, true},
      {false, false, "tok", std::nullopt, afternoon, true},
  };
  for (const auto& c : cases) {
    App app;
    app.cfg.updateImmediately = c.immediately;
    app.updateUrgent = c.urgent;
    app.state.deviceToken = c.token;
    // For nullopt the field is left as App creates it, which keeps "no playlist" apart from an
    // empty one.
    if (c.items) app.items = std::vector<Item>(static_cast<size_t>(*c.items));
    app.zone = "Europe/Moscow";
    UpdateEnv env;
    // A fixed clock, so the result does not hang on the hour at which the test runs.
    env.now = [t = c.now] { return t; };
    EXPECT_EQ(canRestartNow(app, env), c.want)
        << c.immediately << c.urgent << c.token << c.items.value_or(-1);
  }
}

TEST(UpdateFolder, PendingFilesBlockedVersionAndSizes) {
  TempDir data;
  auto [exe, record] = pendingPaths(data.str());
  EXPECT_EQ(exe, joinPath(joinPath(data.str(), "update"), "pending.exe"));
  EXPECT_EQ(record, joinPath(joinPath(data.str(), "update"), "pending.json"));
  // A neighbour that dropPending must leave alone; clearing the whole folder would fail the check
  // below.
  std::string other = joinPath(joinPath(data.str(), "update"), "applied.json");
  writeText(exe, std::string(1234, 'x'));
  writeText(exe + ".part", "part");
  writeText(record, "{}");
  writeText(other, "{}");
  EXPECT_EQ(fileSize(exe), 1234);
  dropPending(data.str());
  EXPECT_FALSE(fs::exists(fsPath(exe)));
  EXPECT_FALSE(fs::exists(fsPath(exe + ".part")));
  EXPECT_FALSE(fs::exists(fsPath(record)));
  EXPECT_TRUE(fs::exists(fsPath(other)));
  // A missing file counts as size 0 rather than as an error.
  EXPECT_EQ(fileSize(exe), 0);
  dropPending(data.str());  // nothing left: no harm

  std::string blocked = joinPath(joinPath(data.str(), "update"), "blocked.json");
  // The key matches in either case, and a version that is not a string gives an empty result. So
  // does text cut off later on, even when the version before the cut was readable.
  struct Case {
    std::optional<std::string> text;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {R"({"version":"1.5.0"})", "1.5.0"},
      {R"({"VERSION":"1.5.0","other":1})", "1.5.0"},
      {R"({"version":"1.5.0","x":[1,)", ""},
      {R"({"x":{"y":2},"version":"1.6.0","z":true})", "1.6.0"},
      {R"({"version":5})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so that the nullopt row truly runs without one. Removing a
    // file that is not there does not throw.
    fs::remove(fsPath(blocked));
    if (c.text) writeText(blocked, *c.text);
    EXPECT_EQ(blockedVersion(data.str()), c.want) << c.text.value_or("(missing)");
  }
}

}  // namespace
}  // namespace kp
