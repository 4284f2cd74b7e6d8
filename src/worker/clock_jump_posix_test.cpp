// The computer's clock jumps while the worker runs (an NTP correction, a dead
// CMOS battery): the time rules of the page follow the new time at the next
// poll, while the loops keep their pace, nothing is fetched again and a hung
// page is still noticed in time. The clock is moved for a helper run of this
// test program by Debian's libfaketime, which fakes the wall clock only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "backend/report.h"
#include "backend/sync.h"
#include "base/json.h"
#include "display/window.h"
#include "localserver/state.h"
#include "platform/os.h"
#include "platform/process.h"
#include "remote/remote_config.h"
#include "testing/backend_fixture.h"
#include "testing/testutil.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::eventually;

constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::string hhmm(int minute) {
  minute = ((minute % 1440) + 1440) % 1440;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", minute / 60, minute % 60);
  return buf;
}

// Opening hours of today only, for half an hour from this minute; a mute
// window an hour from now. Every jump of the table closes the point; only the
// hour forward reaches the mute window.
std::string settingsFor(const PointTime& now) {
  std::string hours = "[";
  for (int d = 0; d < 7; ++d) {
    if (d) hours += ",";
    hours += d == now.weekday
                 ? "[[" + std::to_string(now.minute) + "," + std::to_string(now.minute + 30) + "]]"
                 : "[]";
  }
  hours += "]";
  return R"({"zone":"UTC","black_outside":true,"hours":)" + hours + R"(,"mute_from":")" +
         hhmm(now.minute + 50) + R"(","mute_to":")" + hhmm(now.minute + 70) + R"("})";
}

// Request times by path, as the backend saw them.
class RequestClock {
 public:
  void note(const std::string& path) {
    std::lock_guard lock(mu_);
    at_[path].push_back(Steady::now());
  }
  std::vector<Steady::time_point> of(const std::string& path) {
    std::lock_guard lock(mu_);
    return at_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Steady::time_point>> at_;
};

class ClockJumpRun : public testing::BackendTest {};

// Run only by ClockJump.* below, under a moved clock.
TEST_F(ClockJumpRun, DISABLED_UnderLibfaketime) {
  auto jumpText = os::getEnv("KP_TEST_CLOCK_JUMP");
  auto file = os::getEnv("KP_TEST_CLOCK_FILE");
  if (!jumpText || !file) GTEST_SKIP() << "run by ClockJump.*";
  const int64_t jump = std::stoll(*jumpText);

  timings.syncInterval = 300ms;
  timings.reportFirst = 300ms;
  timings.reportEvery = 300ms;
  RequestClock requests;
  be.setObserver(
      [&](const testing::RecordedRequest& r, const testing::Reply&) { requests.note(r.path); });
  const PointTime start = pointNow(Clock::now(), {}, "UTC");
  be.putFile("/media/a.mp4", testing::bytesOf(50000, 1));
  be.setPlaylist("LOC1", R"({"videos":[{"id":1,"filename":"a.mp4","order_index":1,)"
                         R"("url":"/media/a.mp4"}],"config":)" +
                             settingsFor(start) + "}");
  bind();
  std::jthread sync([&](std::stop_token st) { syncLoop(st, *app, syncEnv()); });
  std::jthread report([&](std::stop_token st) { reportLoop(st, *app, timings); });
  ASSERT_TRUE(eventually([&] { return items().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return requests.of("/api/device/report").size() >= 2; }));

  auto poll = [&] {
    Result<json::Value> v = json::parse(handleState(*app));
    EXPECT_TRUE(v.ok()) << v.error().message;
    return v ? *v : json::Value();
  };
  json::Value before = poll();
  ASSERT_EQ(before["black"], false);
  ASSERT_EQ(before["muted_at"], false);

  // A page that answered and then hung just before the jump.
  App watched;
  BrowserTimings wt;
  wt.hangLimit = 1500ms;
  BrowserSystem sys = BrowserSystem::real(wt);
  WindowWatch watch(watched, sys, wt, sys.now() - 1s, "/nonexistent/profile", 0);
  // Taken before the heartbeat, so that no tick can count the limit as passed
  // before the test does.
  const auto hungAt = Steady::now();
  watched.beat();
  ASSERT_FALSE(watch.tick(sys.now()));
  ASSERT_TRUE(watch.shown());
  size_t downloads = requests.of("/media/a.mp4").size();

  auto wallBefore = Clock::now();
  std::ofstream(*file) << (jump >= 0 ? "+" : "") << jump << "\n";
  const auto jumped = Steady::now();
  auto moved = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - wallBefore);
  ASSERT_NEAR(moved.count(), jump, 5) << "libfaketime did not move the clock";

  // The next poll already has the point's new time.
  json::Value after = poll();
  int wantMinute = static_cast<int>(((start.minute + jump / 60) % 1440 + 1440) % 1440);
  int gotMinute = after["now_min"].get<int>();
  EXPECT_LE((gotMinute - wantMinute + 1440) % 1440, 2) << gotMinute << " vs " << wantMinute;
  EXPECT_EQ(after["black"], true);
  EXPECT_EQ(after["muted_at"], jump == 3600);
  EXPECT_TRUE(blackNow(*app, Clock::now()));

  // The hung page is noticed once the limit has passed since its last
  // heartbeat, whichever way the clock went.
  std::optional<WatchResult> outcome;
  while (!outcome && Steady::now() - hungAt < 10s) {
    std::this_thread::sleep_for(100ms);
    outcome = watch.tick(sys.now());
  }
  auto noticed = Steady::now() - hungAt;
  ASSERT_TRUE(outcome) << "a hung page was not noticed in 10 s";
  EXPECT_EQ(outcome->reason, "окно показа перестало отвечать");
  // A watch on the wall clock notices at once after a jump forward and never
  // after one back; the margin above the limit is for a busy machine.
  EXPECT_GE(noticed, wt.hangLimit);
  EXPECT_LT(noticed, wt.hangLimit + 3s);

  // The loops keep their pace across the jump: no pass waits for the old
  // time, none runs early. A pass waiting for the old time waits an hour or a
  // day; the longest gap allowed is far below that, and well above what a
  // busy machine adds to a pass (2.5 s seen with this suite on one core
  // beside the page tests).
  std::this_thread::sleep_for(2s);
  const auto since = Steady::now() - jumped;
  const int expected = static_cast<int>(since / 300ms);
  for (const char* path : {"/api/playlist/LOC1", "/api/device/report"}) {
    auto times = requests.of(path);
    Steady::duration longest{};
    int afterJump = 0;
    for (size_t i = 1; i < times.size(); ++i) {
      longest = std::max(longest, times[i] - times[i - 1]);
      if (times[i] > jumped) ++afterJump;
    }
    EXPECT_LT(longest, 5s) << path;
    EXPECT_GE(afterJump, expected / 2) << path;
    EXPECT_LE(afterJump, expected + 2) << path;
  }
  // And nothing is fetched again.
  EXPECT_EQ(requests.of("/media/a.mp4").size(), downloads);
  EXPECT_EQ(items().size(), 1u);
}

TEST(ClockJump, TimeRulesFollowAndTimersKeepTheirPace) {
  if (!std::filesystem::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed";
  struct Case {
    const char* name;
    int64_t seconds;
  } cases[] = {
      {"an hour forward", 3600},
      {"an hour back", -3600},
      {"a day forward", 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string file = dir.file("faketime");
    std::ofstream(file) << "+0\n";
    os::RunOptions o;
    o.env = {{"LD_PRELOAD", kFakeTime},
             {"FAKETIME_TIMESTAMP_FILE", file},
             {"FAKETIME_NO_CACHE", "1"},
             {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
             {"KP_TEST_CLOCK_JUMP", std::to_string(c.seconds)},
             {"KP_TEST_CLOCK_FILE", file}};
    o.timeout = 90s;
    auto r = os::runCaptured(os::executablePath(),
                             {"--gtest_filter=ClockJumpRun.DISABLED_UnderLibfaketime",
                              "--gtest_also_run_disabled_tests"},
                             o);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out << r->err;
  }
}

}  // namespace
}  // namespace kp
