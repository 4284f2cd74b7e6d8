/*
 * Drives runScreenPower through a scripted system in which the task's own sleep call is the one
 * thing that moves the clock, so a whole day passes without real waiting and each command gets an
 * exact time. The display's replies and the result of the commands are scripted too, and the tests
 * compare the recorded commands and the captured log lines with exact lists. The last test runs on
 * real time with a real stop token, to check that a long wait can be interrupted.
 */
#include "display/screen_power.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "remote/remote_config.h"
#include "testing/log_capture.h"
#include "testing/testutil.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using os::DisplayPower;

// Monday 2024-01-01 00:00:00 UTC.
const TimePoint kMonday = Clock::from_time_t(1704067200);

struct Call {
  std::chrono::seconds at;  // since Monday 00:00
  bool on;
  bool operator==(const Call&) const = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows 09:00 as
// "on@32400s" instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Call& c) {
  return o << (c.on ? "on@" : "off@") << c.at.count() << "s";
}

// One scripted day (Monday, UTC) of the screen-power task.
struct Day {
  // One list per weekday from Monday, with pairs of minutes since midnight: 540 is 09:00 and 1260
  // is 21:00. The six empty lists are days closed throughout.
  std::string settings = R"({"zone":"UTC","black_outside":true,
      "hours":[[[540,1260]],[],[],[],[],[],[]]})";
  // What the display says when asked, in turn; the last answer repeats.
  std::deque<DisplayPower> answers{DisplayPower::on};
  Status setResult;  // of every command
  std::chrono::hours length{24};
  ScreenPowerTimings timings;  // the production pace, on the scripted clock

  std::vector<Call> calls;
  std::vector<std::string> logs;
  int asked = 0;

  // The recorded lists are not cleared here, so a Day is good for one run. A failing ASSERT leaves
  // only this function; the calling test goes on and compares empty lists.
  void run() {
    testing::TempDir dir;
    App app;
    app.dataDir = dir.str();
    ASSERT_TRUE(setRemote(app, settings, 0));
    TimePoint clock = kMonday;
    const TimePoint end = kMonday + length;
    ScreenPowerSystem sys;
    sys.now = [&] { return clock; };
    // The full wait is added even when it passes the end, so the final command can carry a time
    // after the length, such as 24:00:05. Returning false tells the task that its wait was cut
    // short, as a cancelled one would be.
    sys.sleep = [&](std::stop_token, std::chrono::nanoseconds d) {
      clock += std::chrono::duration_cast<Clock::duration>(d);
      return clock < end;
    };
    sys.setPower = [&](bool on) {
      calls.push_back({std::chrono::duration_cast<std::chrono::seconds>(clock - kMonday), on});
      return setResult;
    };
    // The last answer is never popped, so front() always has an element as long as the script
    // starts with at least one.
    sys.power = [&] {
      ++asked;
      DisplayPower p = answers.front();
      if (answers.size() > 1) answers.pop_front();
      return p;
    };
    // Capturing starts after setRemote, so only lines logged during the task itself are compared.
    testing::LogCapture capture;
    // A default-made token can never be cancelled; the run ends only through the false from sleep.
    runScreenPower(std::stop_token{}, app, sys, timings);
    logs = capture.lines();
  }
};

// Hour 24 is valid and means the midnight that ends Monday.
constexpr std::chrono::seconds at(int h, int m, int s = 0) {
  return std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
}

TEST(ScreenPower, ADayOfOpeningHours) {
  struct Case {
    const char* name;
    std::deque<DisplayPower> answers;
    Status setResult;
    std::vector<Call> calls;
    std::vector<std::string> logs;
  };
  const Status noDpms = Error{"X-сервер без расширения DPMS"};
  // In the second case the replies off, off, on are read at 09:00:05, 09:00:10 and 09:00:15, so
  // commands go out at 09:00:00, 09:00:05 and 09:00:10 and the log counts 3. When no reply says
  // on, the fourth command at 09:00:15 is the last.
  const Case cases[] = {
      {"comes back at once",
       {DisplayPower::on},
       {},
       // The check at 09:00:05 moves the looks 5 s on.
       {{at(0, 0), false}, {at(9, 0), true}, {at(21, 0, 5), false}, {at(24, 0, 5), true}},
       {"экран выключен: точка закрыта по часам работы", "экран включён: точка открылась",
        "экран выключен: точка закрыта по часам работы", "экран включён: показ остановлен"}},
      {"misses two commands",
       {DisplayPower::off, DisplayPower::off, DisplayPower::on},
       {},
       {{at(0, 0), false},
        {at(9, 0), true},
        {at(9, 0, 5), true},
        {at(9, 0, 10), true},
        // So does the one at 09:00:15.
        {at(21, 0, 5), false},
        {at(24, 0, 5), true}},
       {"экран выключен: точка закрыта по часам работы",
        "экран включён: точка открылась (команда включения повторена, всего 3)",
        "экран выключен: точка закрыта по часам работы", "экран включён: показ остановлен"}},
      {"never comes back",
       {DisplayPower::off},
       {},
       {{at(0, 0), false},
        {at(9, 0), true},
        {at(9, 0, 5), true},
        {at(9, 0, 10), true},
        {at(9, 0, 15), true},
        {at(21, 0), false},
        {at(24, 0), true}},
       {"экран выключен: точка закрыта по часам работы",
        "экран не включился: команд включения 4, экран остался выключенным",
        "экран выключен: точка закрыта по часам работы", "экран включён: показ остановлен"}},
      {"state cannot be read (Windows)",
       {DisplayPower::unknown},
       {},
       {{at(0, 0), false},
        {at(9, 0), true},
        {at(9, 0, 5), true},
        {at(9, 0, 10), true},
        {at(9, 0, 15), true},
        {at(21, 0), false},
        {at(24, 0), true}},
       {"экран выключен: точка закрыта по часам работы",
        "экран включён: точка открылась (команд включения: 4; состояние экрана система не "
        "сообщает)",
        "экран выключен: точка закрыта по часам работы", "экран включён: показ остановлен"}},
      // Without DPMS nothing is switched off, so nothing is switched on either,
      // and each closing says so once.
      {"no DPMS",
       {DisplayPower::unknown},
       noDpms,
       {{at(0, 0), false}, {at(21, 0), false}},
       {"экран не выключить: X-сервер без расширения DPMS",
        "экран не выключить: X-сервер без расширения DPMS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Day d;
    d.answers = c.answers;
    d.setResult = c.setResult;
    d.run();
    EXPECT_EQ(d.calls, c.calls);
    EXPECT_EQ(d.logs, c.logs);
  }
}

// Guards against retries that ignore the hours: at 09:01 the second check is due, and a third "on"
// there would leave the screen lit after closing.
TEST(ScreenPower, HoursClosingWhileSwitchingOnSwitchOffAgain) {
  Day d;
  // Open for one minute only; the display keeps saying it is off, and the
  // checks come 30 s apart, so the hours close in the middle of them.
  d.settings = R"({"zone":"UTC","black_outside":true,"hours":[[[540,541]],[],[],[],[],[],[]]})";
  d.answers = {DisplayPower::off};
  d.timings.onCheck = 30s;
  d.length = std::chrono::hours(10);
  d.run();
  EXPECT_EQ(d.calls, (std::vector<Call>{{at(0, 0), false},
                                        {at(9, 0), true},
                                        {at(9, 0, 30), true},
                                        {at(9, 1), false},
                                        {at(10, 0), true}}));
  // The unfinished opening logs nothing; each closing and the stop log once.
  EXPECT_EQ(d.logs, (std::vector<std::string>{"экран выключен: точка закрыта по часам работы",
                                              "экран выключен: точка закрыта по часам работы",
                                              "экран включён: показ остановлен"}));
}

// The "on" at the stop belongs only to a screen the task itself switched off. Here it never does,
// so it must neither send a command nor ask for the state.
TEST(ScreenPower, NeverTouchesADisplayItDidNotSwitchOff) {
  struct Case {
    const char* name;
    std::string settings;
  } cases[] = {
      {"black_outside off", R"({"zone":"UTC","hours":[[],[],[],[],[],[],[]]})"},
      {"six day lists", R"({"zone":"UTC","black_outside":true,"hours":[[],[],[],[],[],[]]})"},
      {"open all day", R"({"zone":"UTC","black_outside":true,
          "hours":[[[0,1440]],[],[],[],[],[],[]]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Day d;
    d.settings = c.settings;
    d.run();
    EXPECT_TRUE(d.calls.empty());
    EXPECT_TRUE(d.logs.empty());
    EXPECT_EQ(d.asked, 0);
  }
}

TEST(ScreenPower, EndsWithTheStopTokenWithinOneWait) {
  testing::TempDir dir;
  App app;
  app.dataDir = dir.str();
  ASSERT_TRUE(setRemote(app, R"({"black_outside":true,"hours":[[],[],[],[],[],[],[]]})", 0));
  // Takes the real clock and sleep, then replaces setPower so that the test does not switch the
  // actual display.
  ScreenPowerSystem sys = ScreenPowerSystem::real();
  std::mutex mu;
  std::condition_variable switched;
  std::vector<bool> calls;
  sys.setPower = [&](bool on) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(on);
    switched.notify_all();
    return Status{};
  };
  ScreenPowerTimings timings;
  // With an hour between looks, only the stop token can end the wait inside the 5 s allowed below.
  timings.look = std::chrono::hours(1);
  std::stop_source src;
  std::jthread task([&] { runScreenPower(src.get_token(), app, sys, timings); });
  {
    // The first look switches the screen off; then the task waits an hour.
    std::unique_lock<std::mutex> lk(mu);
    // EXPECT, not ASSERT: an early return would skip src.request_stop(), and the jthread's
    // destructor, which cancels only its own token, would block on the join.
    EXPECT_TRUE(switched.wait_for(lk, 10s, [&] { return !calls.empty(); }));
  }
  auto t0 = std::chrono::steady_clock::now();
  src.request_stop();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Closed all week: off at the start, on again at the stop.
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace kp
