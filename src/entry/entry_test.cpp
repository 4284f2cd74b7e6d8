/*
 * Checks process start-up from the inside out: the option parser, the configuration loader, the
 * data folder and log helpers, then the built player run as a child process. Most cases sit in
 * tables whose loops add the input to the failure text. The loader tests write config.json into a
 * temporary folder and read both the resulting Config and the captured log lines. The process
 * tests point the child's environment into a temporary home and judge it by exit code, output and
 * the files it leaves.
 */
#include "entry/entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <boost/asio/ip/tcp.hpp>

#include "app/config.h"
#include "app/probes.h"
#include "base/buildinfo.h"
#include "base/strings.h"
#include "entry/command_line.h"
#include "platform/log.h"
#include "platform/process.h"
#include "testing/testutil.h"
#include "testing/log_capture.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeText;

// ---- command line ----------------------------------------------------------

TEST(Options, AcceptedForms) {
  // Pairs an argument list with a check on the parsed record, so each row looks only at the fields
  // it is about.
  struct Case {
    std::vector<std::string> args;
    std::function<void(const ParsedOptions&)> check;
  } cases[] = {
      {{"-worker"}, [](auto& r) { EXPECT_TRUE(r.opts.worker); }},
      {{"--worker"}, [](auto& r) { EXPECT_TRUE(r.opts.worker); }},
      {{"-worker=false"}, [](auto& r) { EXPECT_FALSE(r.opts.worker); }},
      {{"--no-browser=TRUE", "-windowed=1"},
       [](auto& r) { EXPECT_TRUE(r.opts.noBrowser && r.opts.windowed); }},
      {{"-port", "20000"}, [](auto& r) { EXPECT_EQ(r.opts.port, 20000); }},
      {{"--port=0x10"}, [](auto& r) { EXPECT_EQ(r.opts.port, 16); }},
      {{"-port=-5"}, [](auto& r) { EXPECT_EQ(r.opts.port, -5); }},
      {{"-port", "1_000"}, [](auto& r) { EXPECT_EQ(r.opts.port, 1000); }},
      {{"-server", "-x"},
       [](auto& r) { EXPECT_EQ(r.opts.server, "-x"); }},  // value may start with a dash
      {{"-server=a=b"}, [](auto& r) { EXPECT_EQ(r.opts.server, "a=b"); }},
      {{"-data-dir", "d", "-data-dir", "e"}, [](auto& r) { EXPECT_EQ(r.opts.dataDir, "e"); }},
      {{"-update-url="}, [](auto& r) { EXPECT_EQ(r.opts.updateURL, ""); }},
      // Parsing stops at the first argument that is not an option.
      {{"-reset", "stray", "-worker"},
       [](auto& r) {
         EXPECT_TRUE(r.opts.reset);
         EXPECT_FALSE(r.opts.worker);
         // The stopping argument itself is kept as the first element of rest.
         EXPECT_EQ(r.rest, (std::vector<std::string>{"stray", "-worker"}));
       }},
      {{"-", "-worker"}, [](auto& r) { EXPECT_FALSE(r.opts.worker); }},
      {{"--", "-worker"}, [](auto& r) { EXPECT_FALSE(r.opts.worker); }},
      {{}, [](auto& r) { EXPECT_EQ(r.opts.port, 0); }},
  };
  for (const auto& c : cases) {
    ParsedOptions r = parseOptions(c.args);
    ASSERT_FALSE(r.exitCode.has_value()) << c.args[0] << ": " << r.message;
    c.check(r);
  }
}

// A worker started again after a crash must not reset the pairing once more:
// whatever the parser reads as a reset, the restart leaves out, and nothing
// else.
TEST(Options, EveryResetTheParserReadsIsLeftOutOnRestart) {
  // These include forms the parser refuses, such as "-Reset" and "-reset=yes"; the restart filter
  // has to leave those in place.
  std::vector<std::string> spellings = {"-reset", "--reset", "-reset=yes", "-reset=", "-Reset"};
  // Adds each true and false spelling the parser knows, with one dash and with two, so a spelling
  // added to those lists is covered here without an edit.
  for (const char* dashes : {"-", "--"}) {
    for (std::string_view v : kTrueOptionValues)
      spellings.push_back(dashes + ("reset=" + std::string(v)));
    for (std::string_view v : kFalseOptionValues)
      spellings.push_back(dashes + ("reset=" + std::string(v)));
  }
  for (const auto& arg : spellings) {
    ParsedOptions r = parseOptions({arg});
    // The expectation comes from the parser, not from a list in the test. An argument that ends in
    // an error does not count as a reset.
    bool reads = !r.exitCode && r.opts.reset;
    // The list holds a single argument, so an empty result means that it was dropped.
    EXPECT_EQ(dropResetArgs({arg}).empty(), reads) << arg;
  }
}

TEST(Options, ErrorsAndHelp) {
  // firstLine is compared as a prefix, which lets "Usage of " match whatever executable name
  // follows.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;
  } cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-worker=yes"}, 2, "invalid boolean value \"yes\" for -worker: parse error"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=1.5"}, 2, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       2,
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"---worker"}, 2, "bad flag syntax: ---worker"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"-worker", "-help"}, 0, "Usage of "},
  };
  for (const auto& c : cases) {
    ParsedOptions r = parseOptions(c.args);
    // Fatal, because the next line reads the value of exitCode.
    ASSERT_TRUE(r.exitCode.has_value()) << c.args[0];
    EXPECT_EQ(*r.exitCode, c.code) << c.args[0];
    EXPECT_EQ(r.message.substr(0, c.firstLine.size()), c.firstLine) << r.message;
    // Every error and the help carry the usage with every option's help text.
    EXPECT_NE(r.message.find("-update-url string"), std::string::npos);
    // This is the help text of the reset option, looked up in the messages of errors and of help
    // alike.
    EXPECT_NE(r.message.find("сбросить привязку к точке и кэш роликов"), std::string::npos);
  }
}

TEST(Options, IntegerSyntax) {
  // No value in want stands for a syntax error and for a number out of range alike; this test does
  // not tell them apart.
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"017", 15},
      {"0o17", 15},
      {"0b101", 5},
      {"0X1f", 31},
      {"+7", 7},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_1", 1},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"1_", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
  };
  // The base rows follow the prefix: "017" is 1 * 8 + 7 = 15, while "08" fails because 8 is no
  // octal digit. The last rows stand on the edges of int64_t and one step beyond the upper one.
  for (const auto& c : cases) EXPECT_EQ(parseIntOption(c.in), c.want) << c.in;
}

// ---- configuration -----------------------------------------------------------

using testing::LogCapture;

// Loads the given text as config.json from a fresh folder. loadConfig takes the folder, not the
// file, and the Config is returned by value.
Config loadFrom(const std::string& content) {
  TempDir dir;
  writeText(dir.file("config.json"), content);
  return loadConfig(dir.str());
}

TEST(Config, DefaultsWithoutFile) {
  TempDir dir;
  LogCapture logs;
  Config c = loadConfig(dir.str());
  EXPECT_EQ(c.port, 17905);
  EXPECT_EQ(c.syncIntervalSec, 60);
  EXPECT_EQ(c.fit, "contain");
  EXPECT_FALSE(c.autostart.has_value());
  EXPECT_FALSE(c.update.has_value());
  EXPECT_EQ(c.updateURL, defaultUpdateURL());
  // A missing file is a normal state and is not logged.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Config, Rules) {
  // Each row changes one or a few keys. A value outside its range is replaced by a default and not
  // moved to the nearest bound: an interval of 9 gives 60, not 10. Key names match in any letter
  // case, as "PORT" and "Browser" show, but the value "Cover" is not taken for "cover".
  struct Case {
    std::string json;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"port":0})", [](auto& c) { EXPECT_EQ(c.port, 17895); }},
      {R"({"port":70000})", [](auto& c) { EXPECT_EQ(c.port, 17895); }},
      {R"({"port":-1})", [](auto& c) { EXPECT_EQ(c.port, 17895); }},
      {R"({"port":65535})", [](auto& c) { EXPECT_EQ(c.port, 65535); }},
      {R"({"port":1})", [](auto& c) { EXPECT_EQ(c.port, 1); }},
      {R"({"sync_interval_sec":9})", [](auto& c) { EXPECT_EQ(c.syncIntervalSec, 60); }},
      {R"({"sync_interval_sec":10})", [](auto& c) { EXPECT_EQ(c.syncIntervalSec, 10); }},
      {R"({"fit":"Cover"})", [](auto& c) { EXPECT_EQ(c.fit, "contain"); }},
      {R"({"fit":"cover"})", [](auto& c) { EXPECT_EQ(c.fit, "cover"); }},
      {R"({"fit":"fill"})", [](auto& c) { EXPECT_EQ(c.fit, "fill"); }},
      {R"({"autostart":false})", [](auto& c) { EXPECT_EQ(c.autostart, false); }},
      {R"({"autostart":null})", [](auto& c) { EXPECT_FALSE(c.autostart.has_value()); }},
      {R"({"update":true,"update_immediately":true})",
       [](auto& c) { EXPECT_TRUE(c.update.value() && c.updateImmediately); }},
      {R"({"update_url":""})", [](auto& c) { EXPECT_EQ(c.updateURL, defaultUpdateURL()); }},
      {R"({})", [](auto& c) { EXPECT_FALSE(c.screenOffOutsideHours); }},
      {R"({"Screen_Off_Outside_Hours":true})",
       [](auto& c) { EXPECT_TRUE(c.screenOffOutsideHours); }},
      {R"({"browser_args":["--a","--b"],"PORT":20000,"Browser":"x"})",
       [](auto& c) {
         EXPECT_EQ(c.browserArgs, (std::vector<std::string>{"--a", "--b"}));
         EXPECT_EQ(c.port, 20000);
         EXPECT_EQ(c.browser, "x");
       }},
      {"{\"server\":\"https://" KP_RETIRED_TEST_HOST "/a\"}",
       [](auto& c) { EXPECT_EQ(c.server, "https://" + defaultBackendHost() + "/a"); }},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the count below from including lines of earlier rows.
    LogCapture logs;
    Config cfg = loadFrom(c.json);
    c.check(cfg);
    // A value that breaks a rule is still well-formed JSON, so it must not be reported as a parse
    // error.
    EXPECT_EQ(logs.count("config.json: ошибка разбора"), 0) << c.json;
  }
}

TEST(Config, ByteOrderMarkIsIgnored) {
  Config a = loadFrom("\xEF\xBB\xBF{\"port\":20001,\"mute\":true}");
  // Neither value checked here is a default, so the object after the three mark bytes really was
  // read.
  EXPECT_EQ(a.port, 20001);
  EXPECT_TRUE(a.mute);
}

TEST(Config, GarbageLogsOnceAndKeepsDefaults) {
  LogCapture logs;
  Config c = loadFrom("this is not json {{{");
  EXPECT_EQ(logs.count("config.json: ошибка разбора: "), 1);
  // The total is checked as well, so no second line with another text can slip in.
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(c.port, 17905);
  EXPECT_EQ(c.fit, "contain");
}

TEST(Config, WrongTypeKeepsDefaultButTakesTheRest) {
  LogCapture logs;
  // The raw literal holds doubled backslashes, which JSON reads as single ones. The bad port
  // stands first, so the later keys show that reading goes on after it.
  Config c = loadFrom(R"({"port":"8080","browser":"C:\\Browsers\\chrome.exe","mute":true})");
  EXPECT_EQ(logs.count("config.json: ошибка разбора: "), 1);
  EXPECT_EQ(c.port, 17905);
  EXPECT_EQ(c.browser, "C:\\Browsers\\chrome.exe");
  EXPECT_TRUE(c.mute);
}

// download_hours: which minutes of the point's day a download may start in,
// over a whole day, for windows within a day and past midnight.
TEST(Config, DownloadWindowOverADay) {
  // The times in at lie on both sides of each edge. A window includes its first minute and
  // excludes its last: 01:00 is open, 05:00 is closed.
  struct Case {
    const char* text;
    std::vector<std::pair<const char*, bool>> at;  // point time, open
  };
  const Case cases[] = {
      {"01:00-05:00",
       {{"00:00", false},
        {"00:59", false},
        {"01:00", true},
        {"03:30", true},
        {"04:59", true},
        {"05:00", false},
        {"12:00", false},
        {"23:59", false}}},
      {"22:00-02:30",
       {{"12:00", false},
        {"21:59", false},
        {"22:00", true},
        {"23:59", true},
        {"00:00", true},
        {"02:29", true},
        {"02:30", false},
        {"05:00", false}}},
      {" 9:05 - 24:00 ", {{"09:04", false}, {"09:05", true}, {"23:59", true}, {"00:00", false}}},
      {"00:00-24:00", {{"00:00", true}, {"12:00", true}, {"23:59", true}}},
  };
  // Needs two-digit hours, since it reads the first two characters and skips the colon: "22:00"
  // gives 22 * 60 + 0 = 1320.
  auto minute = [](const char* hhmm) {
    return std::stoi(std::string(hhmm, 2)) * 60 + std::stoi(hhmm + 3);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto w = parseDayWindow(c.text);
    // Fatal, because the loop below reads through w.
    ASSERT_TRUE(w);
    for (auto [t, open] : c.at) {
      EXPECT_EQ(w->contains(minute(t)), open) << t;
      // Inside the window (not the whole day): the minutes left end exactly
      // at its end.
      if (open && w->to - w->from != 1440) {
        // For 22:00-02:30 at 23:59, minute 1439, there are 151 minutes left; 1590 % 1440 is 150,
        // which is 02:30 and closed. The whole day is left out because its end wraps to 00:00,
        // which is open.
        EXPECT_FALSE(w->contains((minute(t) + w->minutesLeft(minute(t))) % 1440)) << t;
      }
    }
  }
  // An hour may be read with one digit but is written with two.
  EXPECT_EQ(formatDayWindow(*parseDayWindow("1:00-5:00")), "01:00-05:00");
  EXPECT_EQ(parseDayWindow("00:00-24:00")->minutesLeft(0), 1440);
  // From 23:00 there are 60 minutes to midnight and 150 more to 02:30.
  EXPECT_EQ(parseDayWindow("22:00-02:30")->minutesLeft(23 * 60), 210);
  // 24:00 is accepted only as an end, and equal ends are refused instead of meaning an empty or a
  // full day. One entry has a long dash in place of the hyphen.
  for (const char* bad :
       {"", "01:00", "1-5", "01:00-05:60", "25:00-05:00", "24:00-05:00", "01:00-24:01",
        "01:00-01:00", "01:00–05:00", "01:00-05:00-07:00", "aa:bb-cc:dd", "001:00-05:00"})
    EXPECT_FALSE(parseDayWindow(bad)) << bad;
}

TEST(Config, DownloadHoursAndRate) {
  {
    LogCapture logs;
    Config c = loadFrom(R"({"download_hours":"23:00-06:00","download_kbps":800})");
    // The window is held in minutes of the day, here from 1380 to 360; a start above the end means
    // that it runs past midnight.
    EXPECT_EQ(c.downloadWindow, (DayWindow{23 * 60, 6 * 60}));
    // Kilobits become bytes: 800 * 1000 / 8 = 100000.
    EXPECT_EQ(c.downloadBytesPerSec(), 100000);
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    // Malformed: said once, and downloads go at any time.
    LogCapture logs;
    Config c = loadFrom(R"({"download_hours":"ночью","download_kbps":-5})");
    EXPECT_FALSE(c.downloadWindow);
    EXPECT_EQ(
        logs.count(
            "config.json: download_hours «ночью» не в виде ЧЧ:ММ-ЧЧ:ММ — загружаю в любое время"),
        1);
    // One line in total: the malformed hours are reported, the negative rate silently becomes 0.
    EXPECT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(c.downloadKbps, 0);
    EXPECT_EQ(c.downloadBytesPerSec(), 0);
  }
  LogCapture logs;
  // Hours made only of spaces count as not set, so unlike a malformed text they log nothing.
  Config c = loadFrom(R"({"download_hours":"  ","download_kbps":9223372036854775807})");
  EXPECT_FALSE(c.downloadWindow);
  EXPECT_EQ(c.downloadBytesPerSec(), 0);  // beyond any link: no limit, and no overflow
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(loadFrom("{}").downloadWindow);
}

TEST(Config, MigrateURL) {
  const std::string old = retiredTestHost();
  const std::string def = defaultBackendHost();
  struct Case {
    // Only the retired host without an explicit port is replaced, and the scheme then becomes
    // https. Path, query, fragment and user part are kept. Outer spaces go only when the address
    // is rewritten; a text that is no address comes back with them.
    std::string in, want;
  } cases[] = {
      {"http://" + old + "/api/x?q=1#f", "https://" + def + "/api/x?q=1#f"},
      {"https://" + toLowerAscii(old), "https://" + def},
      {"HTTP://" + std::string(1, static_cast<char>(std::toupper(old[0]))) + old.substr(1) + "/p",
       "https://" + def + "/p"},
      {"  https://" + old + "/p  ", "https://" + def + "/p"},
      {"https://user@" + old + "/", "https://user@" + def + "/"},
      {"https://" + old + ":8443/p", "https://" + old + ":8443/p"},  // explicit port: untouched
      {"https://other.example/p", "https://other.example/p"},
      {"  not a url  ", "  not a url  "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(migrateURL(c.in), c.want) << c.in;
}

// Any content of config.json: never a crash, and the rules always hold.
TEST(Config, MutatedFilesNeverBreakTheRules) {
  // A valid file that sets many keys, so that random edits hit strings, numbers, booleans and the
  // list.
  const std::string seed =
      R"({"server":"https://x.example","sync_interval_sec":30,"fit":"cover","mute":true,)"
      R"("autostart":false,"browser":"b","browser_args":["-a"],"port":18000,"update":true,)"
      R"("update_url":"https://u.example/v.json","update_check_sec":5,"update_immediately":false})";
  // The fixed seed repeats the same edits on each run, so a failing text can be produced again.
  std::mt19937 rng(12345);
  // Weighted towards JSON punctuation, digits and the letters of its literals, with the byte order
  // mark and 0xFF, which never occurs in valid UTF-8. The draws below use sizeof minus 1 to leave
  // out the final zero byte.
  const char alphabet[] = "{}[]\":,0123456789.-eEtrufalsn \\\xEF\xBB\xBF\xFF";
  TempDir dir;
  // Many of the 1500 texts are broken, and their messages would flood the test output.
  log::setConsoleEnabled(false);
  for (int i = 0; i < 1500; ++i) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 6);
    // Stops once the text is empty, since the position below is taken modulo its size.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = rng() % s.size();
      switch (rng() % 4) {
        case 0:
          s[pos] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          // May ask for more characters than remain; erase then stops at the end.
          s.erase(pos, 1 + rng() % 8);
          break;
        case 2:
          s.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
        case 3:
          // Cuts the text at pos, like a file written only in part; position 0 leaves it empty.
          s.resize(pos);
          break;
      }
    }
    writeText(dir.file("config.json"), s);
    Config c = loadConfig(dir.str());
    // These bounds must hold whether the text parsed, failed or had single values refused. The
    // text is printed so that a failure can be replayed.
    ASSERT_GE(c.port, 1) << s;
    ASSERT_LE(c.port, 65535) << s;
    ASSERT_GE(c.syncIntervalSec, 10) << s;
    ASSERT_TRUE(c.fit == "contain" || c.fit == "cover" || c.fit == "fill") << s;
    ASSERT_FALSE(c.updateURL.empty()) << s;
  }
  log::setConsoleEnabled(true);
}

// ---- data folder and log -------------------------------------------------------

TEST(DataDir, EnvironmentOrder) {
  TempDir t;
  testing::EnvGuard env;
  env.set("LOCALAPPDATA", t.file("local"));
  env.set("AppData", t.file("roaming"));
  // With both variables set, LOCALAPPDATA wins.
  EXPECT_EQ(defaultDataDir(), joinPath(t.file("local"), "KovalendraPlayer"));
  env.set("LOCALAPPDATA", std::string());  // empty counts as unset
  EXPECT_EQ(defaultDataDir(), joinPath(t.file("roaming"), "KovalendraPlayer"));
}

TEST(DataDir, RelativeBecomesAbsolute) {
  std::string abs = absolutePath("rel/dir/");
  EXPECT_TRUE(fsPath(abs).is_absolute()) << abs;
  // With the trailing separator still there, filename would be empty, so this also proves that it
  // was removed.
  EXPECT_EQ(pathUtf8(fsPath(abs).filename()), "dir");
  EXPECT_EQ(fsPath(abs).parent_path(), fs::current_path() / "rel");
}

TEST(Log, RotationThreshold) {
  TempDir t;
  std::string path = t.file("player.log");
  // Resets both files, so each part below starts with a log of a known size and an old log that
  // reads "older".
  auto fill = [&](uint64_t size) {
    writeText(path, std::string(size, 'x'));
    writeText(path + ".old", "older");
  };
  // Exactly at the limit nothing moves, because the size has to exceed it.
  fill(kLogRotateBytes);
  {
    auto f = openLog(path, true);
    ASSERT_TRUE(f.has_value());
  }
  EXPECT_EQ(fs::file_size(fsPath(path)), kLogRotateBytes);
  EXPECT_EQ(testing::readText(path + ".old"), "older");

  // One byte above the limit is enough to rotate.
  fill(kLogRotateBytes + 1);
  {
    auto f = openLog(path, true);
    ASSERT_TRUE(f.has_value());
    f->write("n\n", 2);
  }
  // The size shows that the earlier old log was replaced and not appended to.
  EXPECT_EQ(fs::file_size(fsPath(path + ".old")), kLogRotateBytes + 1);
  // Only the new line is there, so writing went to a fresh file.
  EXPECT_EQ(testing::readText(path), "n\n");

  // Without rotation (the worker) a large file only grows.
  fill(kLogRotateBytes + 1);
  {
    auto f = openLog(path, false);
    ASSERT_TRUE(f.has_value());
    f->write("w\n", 2);
  }
  // The extra byte from fill plus the two bytes written here.
  EXPECT_EQ(fs::file_size(fsPath(path)), kLogRotateBytes + 3);
  EXPECT_EQ(testing::readText(path + ".old"), "older");
}

// ---- the real executable --------------------------------------------------------

os::RunResult runPlayer(const std::vector<std::string>& args, const TempDir& home) {
  // Runs the built player with its folders and working directory inside home, so that a test does
  // not touch the data of the user running it.
  os::RunOptions o;
  o.env["LOCALAPPDATA"] = home.file("local");
  o.env["AppData"] = std::nullopt;
  o.env["HOME"] = home.str();
  o.env["XDG_CONFIG_HOME"] = home.file("config");
  o.workDir = home.str();
  o.timeout = std::chrono::seconds(60);
  auto r = os::runCaptured(testing::playerExe(), args, o);
  // A run that could not be carried out is recorded as a failure here, and the caller gets a
  // default result, so callers need no check of their own.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : os::RunResult{};
}

TEST(Process, SelfcheckPrintsOnlyTheVersion) {
  TempDir home;
  // The worker role, a data folder and a port are given as well, to show that the version check
  // comes before all of them.
  auto r = runPlayer({"-worker", "--selfcheck", "-data-dir", home.file("d"), "-port", "1"}, home);
  EXPECT_EQ(r.exitCode, 0);
  // Compared whole, so even a line break after the version would fail.
  EXPECT_EQ(r.out, KP_VERSION);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(fsPath(home.file("d"))));
  EXPECT_FALSE(fs::exists(fsPath(home.file("local"))));
}

TEST(Process, CommandLineErrorsAndHelp) {
  TempDir home;
  auto bad = runPlayer({"--no-such-option"}, home);
  EXPECT_EQ(bad.exitCode, 2);
  // The message names the option with one dash although two were typed.
  EXPECT_NE(bad.err.find("flag provided but not defined: -no-such-option"), std::string::npos);
  EXPECT_NE(bad.err.find("-data-dir string"), std::string::npos);
  auto help = runPlayer({"-h"}, home);
  EXPECT_EQ(help.exitCode, 0);
  // Help goes to the error stream too, though its exit code is 0.
  EXPECT_NE(help.err.find("-selfcheck"), std::string::npos);
  EXPECT_FALSE(fs::exists(fsPath(home.file("local"))));
}

TEST(Process, DefaultDataFolderUnderLocalAppData) {
  TempDir home;
  // The guardian role creates the folder and the log before it runs. Here it
  // runs in place and ends at once: its worker finds the port taken.
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port. The acceptor has to stay alive until the player has
  // ended, or the port would be free again.
  boost::asio::ip::tcp::acceptor holder(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(holder.local_endpoint().port());
  EXPECT_EQ(runPlayer({"-portable", "-port", port}, home).exitCode, 3);
  std::string data = joinPath(home.file("local"), "KovalendraPlayer");
  // No data folder was given, so these paths also show that the default one was used.
  EXPECT_TRUE(fs::is_directory(fsPath(joinPath(data, "videos"))));
  EXPECT_TRUE(fs::exists(fsPath(joinPath(data, "player.log"))));
}

TEST(Process, UninstallWinsOverWorkerAndCreatesNothing) {
  TempDir home;
  (void)runPlayer({"-worker", "-uninstall", "-data-dir", home.file("d")}, home);
  // Uninstall returns before the step that creates the videos folder and before the log is opened,
  // even when the worker role is asked for.
  EXPECT_FALSE(fs::exists(fsPath(joinPath(home.file("d"), "videos"))));
  EXPECT_FALSE(fs::exists(fsPath(joinPath(home.file("d"), "player.log"))));
}

}  // namespace
}  // namespace kp
