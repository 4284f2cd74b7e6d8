// The supervisor on Linux: a worker ended by a signal has no exit status.
#include <gtest/gtest.h>

#include "app/guardian_timings.h"
#include "guardian/supervisor.h"
#include "platform/log.h"
#include "testing/fake_player.h"

namespace kp {
namespace {

TEST(SupervisorPosix, AWorkerEndedByASignalIsACrashWithoutStatus) {
  testing::TempDir data;
  std::string exe = data.file("elsewhere/KovalendraPlayer");
  // The first worker aborts, giving -1, which is none of 0, 3 or 10 and so leads to a restart; the
  // second exits with 0, which ends supervise.
  testing::installFakePlayer(exe, "run 0 abort\nrun 0 0\n");
  GuardianTimings timings;
  timings.restartPause = std::chrono::milliseconds(10);
  std::vector<std::string> lines;
  // Keeps the message alone: 20 characters are cut from the front and one from the end.
  log::setObserver([&](std::string_view rec) { lines.emplace_back(rec.substr(20, rec.size() - 21)); });
  options opts;
  opts.dataDir = data.str();
  Config cfg;
  EXPECT_EQ(supervise(exe, {}, false, opts, cfg, timings), 0);
  // The observer refers to the local lines, so it is removed before they go.
  log::setObserver(nullptr);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "показ аварийно завершился (код -1, проработал 0s) — перезапускаю"),
            lines.end());
}

}  // namespace
}  // namespace kp
