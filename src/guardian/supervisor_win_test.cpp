// The supervisor on Windows: a worker ended by the system's shut-down.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/guardian_timings.h"
#include "guardian/supervisor.h"
#include "platform/log.h"
#include "testing/fake_player.h"
#include "update/apply.h"

namespace kp {
namespace {

// Three shut-down exits must each lead to a restart and leave the marker at appliedPath and the
// .old copy in place.
TEST(SupervisorWin, SystemShutdownIsRestartedAndNeverATrialCrash) {
  testing::TempDir data;
  std::string exe = data.file("app/KovalendraPlayer.exe");
  // Three scripted runs end with 1073807364 and the fourth with 0, which makes supervise return.
  testing::installFakePlayer(exe, "run 0 1073807364\nrun 0 1073807364\nrun 0 1073807364\nrun 0 0\n");
  testing::writeText(exe + ".old", "previous");
  testing::writeText(appliedPath(data.str()), "{}");
  GuardianTimings timings;
  timings.restartPause = std::chrono::milliseconds(10);
  std::vector<std::string> lines;
  // The 20 characters cut in front are the time stamp with its space, and the last one is the line
  // end; the exact comparison below needs the bare message.
  log::setObserver([&](std::string_view rec) { lines.emplace_back(rec.substr(20, rec.size() - 21)); });
  options opts;
  opts.dataDir = data.str();
  Config cfg;
  EXPECT_EQ(supervise(exe, {}, true, opts, cfg, timings), 0);
  log::setObserver(nullptr);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "показ остановлен системой (Windows завершает работу?) — перезапускаю"),
            3);
  EXPECT_TRUE(std::filesystem::exists(fsPath(appliedPath(data.str()))));
  EXPECT_TRUE(std::filesystem::exists(fsPath(exe + ".old")));
  // Three restarts plus the first start.
  EXPECT_EQ(testing::fakePlayerStarts(exe).size(), 4u);
}

}  // namespace
}  // namespace kp
