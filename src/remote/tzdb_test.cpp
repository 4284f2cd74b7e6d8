#include "remote/tzdb.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kp::tzdb {
namespace {

int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

TEST(Tzdb, KnownOffsets) {
  struct Case {
    const char* zone;
    int64_t at;
    int32_t utoff;
    const char* abbr;
    bool dst;
  } cases[] = {
      {"Europe/Moscow", utc(2010, 7, 1, 12), 4 * 3600, "MSD", true},
      {"Europe/Moscow", utc(2012, 7, 1, 12), 4 * 3600, "MSK", false},
      {"Europe/Moscow", utc(2015, 1, 1, 12), 3 * 3600, "MSK", false},
      {"Asia/Yekaterinburg", utc(2020, 6, 1), 5 * 3600, "+05", false},
      // Spring forward and fall back, inside the file's transitions...
      {"America/New_York", utc(2021, 3, 14, 6, 59, 59), -5 * 3600, "EST", false},
      {"America/New_York", utc(2021, 3, 14, 7), -4 * 3600, "EDT", true},
      {"America/New_York", utc(2021, 11, 7, 5, 59, 59), -4 * 3600, "EDT", true},
      {"America/New_York", utc(2021, 11, 7, 6), -5 * 3600, "EST", false},
      // ...and after them, where the footer rule decides.
      {"America/New_York", utc(2045, 3, 12, 6, 59, 59), -5 * 3600, "EST", false},
      {"America/New_York", utc(2045, 3, 12, 7), -4 * 3600, "EDT", true},
      // Half an hour of daylight saving.
      {"Australia/Lord_Howe", utc(2021, 1, 15), 11 * 3600, "+11", true},
      {"Australia/Lord_Howe", utc(2021, 7, 15), 10 * 3600 + 1800, "+1030", false},
      {"Australia/Lord_Howe", utc(2050, 10, 1, 15, 29, 59), 10 * 3600 + 1800, "+1030", false},
      {"Australia/Lord_Howe", utc(2050, 10, 1, 15, 30), 11 * 3600, "+11", true},
      {"UTC", utc(2024, 5, 5), 0, "UTC", false},
      {"Etc/GMT-3", utc(2024, 5, 5), 3 * 3600, "+03", false},  // POSIX sign: east
  };
  for (const auto& c : cases) {
    auto z = loadZone(c.zone);
    ASSERT_TRUE(z) << c.zone;
    LocalType lt = z->at(c.at);
    EXPECT_EQ(lt.utoff, c.utoff) << c.zone << " @" << c.at;
    EXPECT_EQ(lt.abbr, c.abbr) << c.zone << " @" << c.at;
    EXPECT_EQ(lt.isDst, c.dst) << c.zone << " @" << c.at;
  }
}

TEST(Tzdb, UnknownNames) {
  for (const char* name :
       {"", "Mars/Olympus", "europe/moscow", "Europe/Moscow/", "../Europe/Moscow", "posixrules",
        "zone.tab", "right/UTC", "posix/UTC", "Local"}) {
    EXPECT_FALSE(loadZone(name)) << name;
    EXPECT_EQ(findZone(name), nullptr) << name;
  }
  auto a = findZone("Asia/Yekaterinburg");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, findZone("Asia/Yekaterinburg"));  // kept for later calls
  EXPECT_EQ(a->name(), "Asia/Yekaterinburg");
}

TEST(Tzdb, EveryPackedZoneParses) {
  auto names = zoneNames();
  EXPECT_GT(names.size(), 500u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* n : {"UTC", "Europe/Moscow", "Europe/Kiev", "Europe/Kyiv", "Asia/Calcutta"})
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), n)) << n;
  for (const auto& n : names) EXPECT_TRUE(loadZone(n)) << n;
}

TEST(Tzdb, CivilFields) {
  struct Case {
    int64_t s;
    CivilTime want;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 3}},
      {-1, {1969, 12, 31, 23, 59, 59, 2}},
      {utc(2024, 2, 29, 13, 45, 7), {2024, 2, 29, 13, 45, 7, 3}},
      {utc(2000, 3, 1), {2000, 3, 1, 0, 0, 0, 2}},
      {utc(2038, 1, 19, 3, 14, 8), {2038, 1, 19, 3, 14, 8, 1}},
  };
  for (const auto& c : cases) {
    CivilTime g = civilFromSeconds(c.s);
    EXPECT_EQ(std::tie(g.year, g.month, g.day, g.hour, g.minute, g.second, g.weekday),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute,
                       c.want.second, c.want.weekday))
        << c.s;
  }
}

TEST(Tzdb, PosixRules) {
  struct Case {
    const char* rule;
    int64_t at;
    int32_t utoff;
    bool dst;
  } cases[] = {
      // Southern hemisphere: daylight time across the turn of the year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2030, 1, 10), 11 * 3600, true},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2030, 4, 6, 15, 59, 59), 11 * 3600, true},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2030, 4, 6, 16), 10 * 3600, false},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2030, 10, 5, 15, 59, 59), 10 * 3600, false},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", utc(2030, 10, 5, 16), 11 * 3600, true},
      // Daylight time all year.
      {"EST5EDT,0/0,J365/25", utc(2030, 1, 1, 5), -4 * 3600, true},
      {"EST5EDT,0/0,J365/25", utc(2030, 7, 1), -4 * 3600, true},
      {"EST5EDT,0/0,J365/25", utc(2031, 1, 1, 4, 59, 59), -4 * 3600, true},
      // Negative daylight saving: winter is the "daylight" time.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", utc(2030, 1, 15), 0, true},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", utc(2030, 7, 15), 3600, false},
      // Fixed offset with a quoted abbreviation.
      {"<+0330>-3:30", utc(2030, 7, 15), 3 * 3600 + 1800, false},
      // Jn never counts 29 February; n does. Both at 00:00 local standard time.
      {"AAA3BBB,J60/0,J300/0", utc(2032, 3, 1, 2, 59, 59), -3 * 3600, false},
      {"AAA3BBB,J60/0,J300/0", utc(2032, 3, 1, 3), -2 * 3600, true},
      {"AAA3BBB,59/0,300/0", utc(2032, 2, 29, 2, 59, 59), -3 * 3600, false},
      {"AAA3BBB,59/0,300/0", utc(2032, 2, 29, 3), -2 * 3600, true},
      // Fifth week means the last one; hours past 24 and a default DST offset.
      {"XXX0YYY,M3.5.0/26,M10.5.0", utc(2030, 3, 31, 1, 59, 59), 0, false},
      {"XXX0YYY,M3.5.0/26,M10.5.0", utc(2030, 4, 1, 2), 3600, true},
  };
  for (const auto& c : cases) {
    auto r = parsePosixRule(c.rule);
    ASSERT_TRUE(r) << c.rule;
    LocalType lt = ruleAt(*r, c.at);
    EXPECT_EQ(lt.utoff, c.utoff) << c.rule << " @" << c.at;
    EXPECT_EQ(lt.isDst, c.dst) << c.rule << " @" << c.at;
  }
  for (const char* bad : {"", "EST", "ES5", "EST5EDT,M13.1.0,M11.1.0", "<>5", "EST5EDT,M3.2.0",
                          "EST5EDT,M3.2.0,M11.1.0,", "EST25", "EST5EDT,J0,J365", "<EST5"})
    EXPECT_FALSE(parsePosixRule(bad)) << bad;
}

// A version 2 zone file in the slim form: one transition, then the footer rule.
std::string zoneFile(const std::string& footer) {
  auto be32 = [](std::string& s, uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(char(v >> sh & 0xFF));
  };
  auto header = [&](std::string& s, uint32_t time, uint32_t type, uint32_t chars) {
    s += "TZif2";
    s.append(15, '\0');
    for (uint32_t v : {0u, 0u, 0u, time, type, chars}) be32(s, v);
  };
  std::string f;
  header(f, 0, 1, 1);
  f.append(6, '\0');
  f.push_back('\0');
  header(f, 1, 2, 8);
  int64_t t = utc(2000, 1, 1);
  be32(f, uint32_t(uint64_t(t) >> 32));
  be32(f, uint32_t(t));
  f.push_back('\1');
  be32(f, 7200);  // type 0: +02 "LMT"
  f += std::string("\0\0", 2);
  be32(f, 3600);  // type 1: +01 "CET"
  f += std::string("\0\4", 2);
  f += std::string("LMT\0CET\0", 8);
  f += "\n" + footer + "\n";
  return f;
}

TEST(Tzdb, ZoneFileFooter) {
  auto z = parseZone("Test/Slim", zoneFile("CET-1CEST,M3.5.0,M10.5.0/3"));
  ASSERT_TRUE(z) << z.error().message;
  EXPECT_EQ(z->at(utc(1999, 6, 1)).utoff, 7200);  // before the first transition: type 0
  EXPECT_EQ(z->at(utc(1999, 6, 1)).abbr, "LMT");
  EXPECT_EQ(z->at(utc(2000, 1, 1)).abbr, "CET");  // from the transition on, the rule
  EXPECT_EQ(z->at(utc(2030, 3, 31, 0, 59, 59)).utoff, 3600);
  EXPECT_EQ(z->at(utc(2030, 3, 31, 1)).utoff, 7200);
  EXPECT_EQ(z->at(utc(2030, 3, 31, 1)).abbr, "CEST");

  // Without a footer rule the last transition's type holds for ever.
  auto fixed = parseZone("Test/Fixed", zoneFile(""));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->at(utc(2030, 7, 1)).utoff, 3600);

  std::string good = zoneFile("CET-1");
  std::string v1 = good;
  v1[4] = '\0';
  std::string badType = good;
  badType[51 + 44 + 8] = '\7';  // the transition names type 7 of 2
  for (const auto& [what, data] : std::initializer_list<std::pair<const char*, std::string>>{
           {"empty", ""},
           {"magic", "TZxf" + good.substr(4)},
           {"version 1", v1},
           {"truncated", good.substr(0, good.size() - 14)},
           {"type index", badType},
       }) {
    auto r = parseZone("Bad", data);
    EXPECT_FALSE(r) << what;
  }
}

}  // namespace
}  // namespace kp::tzdb
