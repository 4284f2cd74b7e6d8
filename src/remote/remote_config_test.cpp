#include "remote/remote_config.h"

#include <gtest/gtest.h>

#include "platform/os.h"
#include "remote/tzdb.h"

namespace kp {
namespace {

using namespace std::chrono_literals;

TEST(RemoteHm, Times) {
  struct Case {
    std::optional<std::string> text;
    int want;
  } cases[] = {
      {std::nullopt, -1},
      {"8:30", 510},
      {"08:30", 510},
      {" 22:00 ", 1320},
      {"0:00", 0},
      {"24:00", 1440},
      {"25:00", -1},
      {"12:60", -1},
      {"7:05pm", 425},
      {"7:05:59", 425},
      {"", -1},
      {"abc", -1},
      {":30", -1},
      {"8:", -1},
      {"8-30", -1},
      {"-1:00", -1},
      {"+8:00", -1},
      {"8 :00", -1},
      {"99999999999999999999:00", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hm(c.text), c.want) << c.text.value_or("<none>");
}

RemoteConfig muteWindow(std::optional<std::string> from, std::optional<std::string> to,
                        bool mute = false) {
  RemoteConfig rc;
  rc.muteFrom = std::move(from);
  rc.muteTo = std::move(to);
  rc.mute = mute;
  return rc;
}

TEST(RemoteMute, Windows) {
  struct Case {
    RemoteConfig rc;
    std::vector<int> muted, loud;
  } cases[] = {
      {muteWindow("22:00", "07:00"), {1320, 1439, 0, 419}, {1319, 420, 720}},
      {muteWindow("09:00", "18:30"), {540, 1109}, {539, 1110, 0}},
      {muteWindow("12:00", "12:00"), {}, {0, 719, 720, 721}},
      {muteWindow("25:00", "06:00"), {}, {0, 359, 1439}},
      {muteWindow("24:00", "06:00"), {0, 359}, {360, 1439}},
      {muteWindow("22:00", std::nullopt), {}, {1320, 0}},
      {muteWindow("12:00", "12:00", true), {0, 720, 1439}, {}},
      {muteWindow("bad", "worse", true), {0, 1439}, {}},
  };
  for (const auto& c : cases) {
    for (int m : c.muted) EXPECT_TRUE(mutedAt(&c.rc, m)) << encodeRemote(&c.rc) << " @" << m;
    for (int m : c.loud) EXPECT_FALSE(mutedAt(&c.rc, m)) << encodeRemote(&c.rc) << " @" << m;
  }
  EXPECT_FALSE(mutedAt(nullptr, 0));
}

RemoteConfig openingHours(WeekHours hours, bool blackOutside = true) {
  RemoteConfig rc;
  rc.blackOutside = blackOutside;
  rc.hours = std::move(hours);
  return rc;
}

TEST(RemoteBlack, OpeningHours) {
  enum { Mon, Tue, Wed, Thu, Fri, Sat, Sun };
  struct Point {
    int weekday, minute;
  };
  struct Case {
    const char* what;
    RemoteConfig rc;
    std::vector<Point> open, black;
  } cases[] = {
      {"Monday 9 to 18",
       openingHours({{{540, 1080}}, {}, {}, {}, {}, {}, {}}),
       {{Mon, 540}, {Mon, 1079}},
       {{Mon, 539}, {Mon, 1080}, {Tue, 600}, {Sun, 600}}},
      {"Saturday into Sunday",
       openingHours({{}, {}, {}, {}, {}, {{1200, 1560}}, {}}),
       {{Sat, 1200}, {Sat, 1439}, {Sun, 0}, {Sun, 119}},
       {{Sat, 1199}, {Sun, 120}, {Mon, 0}}},
      {"Saturday into Sunday with Sunday's own hours",
       openingHours({{}, {}, {}, {}, {}, {{1200, 1560}}, {{600, 700}}}),
       {{Sun, 119}, {Sun, 600}},
       {{Sun, 120}, {Sun, 700}}},
      {"Sunday into Monday",
       openingHours({{}, {}, {}, {}, {}, {}, {{1320, 1500}}}),
       {{Sun, 1320}, {Mon, 0}, {Mon, 59}},
       {{Sun, 1319}, {Mon, 60}, {Sat, 1400}}},
      {"intervals without exactly two numbers are ignored",
       openingHours({{{540}, {0, 1440, 5}, {600, 700}}, {}, {}, {}, {}, {}, {}}),
       {{Mon, 600}},
       {{Mon, 540}, {Mon, 0}, {Mon, 1000}}},
      {"six day lists: never black", openingHours({{}, {}, {}, {}, {}, {}}), {}, {}},
      {"no black_outside: never black", openingHours({{}, {}, {}, {}, {}, {}, {}}, false), {}, {}},
  };
  for (const auto& c : cases) {
    for (const auto& p : c.open) {
      EXPECT_FALSE(blackAt(&c.rc, p.weekday, p.minute))
          << c.what << " " << p.weekday << "/" << p.minute;
      EXPECT_TRUE(openAt(&c.rc, p.weekday, p.minute))
          << c.what << " " << p.weekday << "/" << p.minute;
    }
    for (const auto& p : c.black)
      EXPECT_TRUE(blackAt(&c.rc, p.weekday, p.minute))
          << c.what << " " << p.weekday << "/" << p.minute;
  }
  // Never black where the rule does not apply, at any minute of the week.
  for (const RemoteConfig* rc :
       std::initializer_list<const RemoteConfig*>{&cases[5].rc, &cases[6].rc, nullptr})
    for (int d = 0; d < 7; ++d)
      for (int m = 0; m < 1440; m += 7) ASSERT_FALSE(blackAt(rc, d, m)) << d << "/" << m;
  EXPECT_FALSE(openAt(nullptr, 0, 600));
}

TEST(RemoteParse, NoSettings) {
  for (const char* raw : {"",
                          "null",
                          "  null ",
                          "{",
                          "[]",
                          "5",
                          "\"x\"",
                          "{\"volume\":50.5}",
                          "{\"volume\":\"50\"}",
                          "{\"mute\":\"true\"}",
                          "{\"mute\":1}",
                          "{\"black_outside\":\"false\"}",
                          "{\"v\":1.5}",
                          "{\"zone\":5}",
                          "{\"hours\":[[[540.5,1080]],[],[],[],[],[],[]]}",
                          "{\"hours\":[[540,1080]]}",
                          "{\"area\":{\"x\":0.5,\"y\":0,\"w\":100,\"h\":100}}",
                          "{\"area\":5}",
                          "{\"mute_from\":2200}",
                          "{\"volume\":1e2}"})
    EXPECT_EQ(parseRemote(raw), nullptr) << raw;
}

TEST(RemoteParse, AreaBoundsDropOnlyTheArea) {
  struct Case {
    const char* area;
    bool kept;
  } cases[] = {
      {R"({"x":0,"y":0,"w":16,"h":16,"monitor":0})", true},
      {R"({"x":100,"y":50,"w":7680,"h":4320,"monitor":16})", true},
      {R"({"x":0,"y":0,"w":15,"h":100})", false},
      {R"({"x":0,"y":0,"w":7681,"h":100})", false},
      {R"({"x":0,"y":0,"w":100,"h":15})", false},
      {R"({"x":0,"y":0,"w":100,"h":4321})", false},
      {R"({"x":-1,"y":0,"w":100,"h":100})", false},
      {R"({"x":0,"y":-1,"w":100,"h":100})", false},
      {R"({"x":0,"y":0,"w":100,"h":100,"monitor":17})", false},
      {R"({"x":0,"y":0,"w":100,"h":100,"monitor":-1})", false},
  };
  for (const auto& c : cases) {
    std::string raw = std::string(R"({"volume":40,"mute":true,"area":)") + c.area + "}";
    auto rc = parseRemote(raw);
    ASSERT_NE(rc, nullptr) << raw;
    EXPECT_EQ(rc->area.has_value(), c.kept) << raw;
    EXPECT_EQ(rc->volume(), 40);
    EXPECT_TRUE(rc->mute);
  }
}

TEST(RemoteParse, ValuesAndFileForm) {
  auto rc = parseRemote(
      R"({"v":3,"Zone":"Asia/Yekaterinburg","volume":150,"mute_from":"22:00","mute_to":null,)"
      R"("black_outside":true,"hours":[[[540,1080]],[],[],[],[],[],[]],"extra":1,)"
      R"("area":{"x":10,"y":20,"w":640,"h":360,"fit":"crop","monitor":2}})");
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->zone, "Asia/Yekaterinburg");  // member names match without regard to case
  EXPECT_EQ(rc->volume(), 100);
  EXPECT_EQ(rc->area->cssFit(), "cover");
  // Every key is written, nulls included, in a fixed order.
  EXPECT_EQ(encodeRemote(rc.get()),
            R"({"v":3,"zone":"Asia/Yekaterinburg","volume":150,"mute":false,"mute_from":"22:00",)"
            R"("mute_to":null,"black_outside":true,"hours":[[[540,1080]],[],[],[],[],[],[]],)"
            R"("area":{"x":10,"y":20,"w":640,"h":360,"fit":"crop","monitor":2}})");
  EXPECT_EQ(encodeRemote(parseRemote("{}").get()),
            R"({"v":0,"zone":"","volume":null,"mute":false,"mute_from":null,"mute_to":null,)"
            R"("black_outside":false,"hours":null,"area":null})");
  EXPECT_EQ(encodeRemote(nullptr), "null");
  // What is written reads back to the same settings.
  EXPECT_EQ(encodeRemote(parseRemote(json::encodeIndented(*rc)).get()), encodeRemote(rc.get()));
}

TEST(RemoteParse, VolumeAndFit) {
  struct {
    std::optional<int64_t> raw;
    int want;
  } volumes[] = {{std::nullopt, 100}, {150, 100}, {-5, 0}, {0, 0}, {40, 40}, {100, 100}};
  for (const auto& c : volumes) {
    RemoteConfig rc;
    rc.rawVolume = c.raw;
    EXPECT_EQ(rc.volume(), c.want) << c.raw.value_or(-999);
  }
  struct {
    const char* fit;
    const char* css;
  } fits[] = {{"crop", "cover"}, {"stretch", "fill"}, {"contain", "contain"},
              {"", "contain"},   {"Crop", "contain"}, {"zoom", "contain"}};
  for (const auto& c : fits) {
    LEDArea a;
    a.fit = c.fit;
    EXPECT_EQ(a.cssFit(), c.css) << c.fit;
  }
}

TEST(RemoteDescribe, LogLine) {
  EXPECT_EQ(describeRemote(nullptr), "настройки из кабинета: нет (показ на весь экран)");
  EXPECT_EQ(
      describeRemote(
          parseRemote(R"({"volume":30,"black_outside":true,)"
                      R"("area":{"x":0,"y":8,"w":1920,"h":1080,"fit":"stretch","monitor":2}})")
              .get()),
      "настройки из кабинета: громкость 30, без звука false, чёрный вне часов true, "
      "область 1920×1080 от 0,8, монитор 2, stretch");
  // Both ends of a window present count as muted for the log, parsable or not;
  // an area out of bounds was dropped.
  EXPECT_EQ(describeRemote(parseRemote(R"({"mute_from":"x","mute_to":"y",)"
                                       R"("area":{"x":0,"y":0,"w":15,"h":100}})")
                               .get()),
            "настройки из кабинета: громкость 100, без звука true, чёрный вне часов false, "
            "на весь экран");
  EXPECT_EQ(describeRemote(parseRemote(R"({"mute_from":"22:00"})").get()),
            "настройки из кабинета: громкость 100, без звука false, чёрный вне часов false, "
            "на весь экран");
}

std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi) {
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(tzdb::daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60));
}

TEST(RemotePointNow, ZoneAndOffset) {
  // 2024-01-07 is a Sunday; 20:00 UTC is Monday 01:00 in Yekaterinburg (+5).
  auto now = at(2024, 1, 7, 20, 0);
  EXPECT_EQ(pointNow(now, 0s, "Asia/Yekaterinburg"), (PointTime{0, 60}));
  EXPECT_EQ(pointNow(now, 60s, "Asia/Yekaterinburg"), (PointTime{0, 61}));
  EXPECT_EQ(pointNow(now, -61min, "Asia/Yekaterinburg"), (PointTime{6, 1439}));
  EXPECT_EQ(pointNow(now, 59999ms, "Europe/Moscow"), (PointTime{6, 23 * 60}));
  EXPECT_EQ(pointNow(now, 0s, "UTC"), (PointTime{6, 20 * 60}));
  EXPECT_EQ(pointNow(now, 0s, "America/New_York"), (PointTime{6, 15 * 60}));

  // An empty or unknown name: this computer's local time, silently.
  std::tm tm = os::localTime(static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 60));
  PointTime local{(tm.tm_wday + 6) % 7, tm.tm_hour * 60 + tm.tm_min};
  for (const char* zone : {"", "Mars/Olympus", "asia/yekaterinburg"})
    EXPECT_EQ(pointNow(now, 60s, zone), local) << zone;
}

TEST(RemotePointNow, OffsetsOfAnySizeGiveAMinuteOfTheDay) {
  using std::chrono::nanoseconds;
  auto now = at(2024, 1, 7, 20, 0);
  // Beyond a hundred years an offset counts as a hundred years.
  PointTime ahead = pointNow(now, kMaxClockOffset, "UTC");
  PointTime behind = pointNow(now, -kMaxClockOffset, "UTC");
  for (nanoseconds off :
       {nanoseconds::max(), nanoseconds(kMaxClockOffset + std::chrono::hours(24 * 400))})
    EXPECT_EQ(pointNow(now, off, "UTC"), ahead);
  EXPECT_EQ(pointNow(now, nanoseconds::min(), "UTC"), behind);
  // Near the ends of the clock's range nothing overflows either.
  auto last = std::chrono::system_clock::time_point::max();
  for (auto t : {last, std::chrono::system_clock::time_point::min(), now}) {
    for (nanoseconds off : {nanoseconds::max(), nanoseconds::min(), nanoseconds(999'999'999)}) {
      for (const char* zone : {"UTC", "Europe/Moscow", ""}) {
        PointTime pt = pointNow(t, off, zone);
        EXPECT_TRUE(pt.minute >= 0 && pt.minute < 1440 && pt.weekday >= 0 && pt.weekday < 7)
            << zone << " " << pt.minute;
      }
    }
  }
  // The sub-second parts of the time and the offset add up.
  EXPECT_EQ(
      pointNow(now + std::chrono::milliseconds(59'600), std::chrono::milliseconds(400), "UTC"),
      (PointTime{6, 20 * 60 + 1}));
}

TEST(RemotePointNow, ZoneChoice) {
  RemoteConfig withZone;
  withZone.zone = "Asia/Yekaterinburg";
  RemoteConfig without;
  EXPECT_EQ(zoneFor(&withZone, "Europe/Moscow"), "Asia/Yekaterinburg");
  EXPECT_EQ(zoneFor(&without, "Europe/Moscow"), "Europe/Moscow");
  EXPECT_EQ(zoneFor(nullptr, "Europe/Moscow"), "Europe/Moscow");
  EXPECT_EQ(zoneFor(nullptr, ""), "");
}

}  // namespace
}  // namespace kp
