// The worker in this process: whether it runs the update loop, and its stop
// with a browser task that takes longer to close its window than the stop
// sequence waits for it.
#include "worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "app/stop.h"
#include "base/fs.h"
#include "platform/names.h"
#include "testing/backend_fixture.h"
#include "testing/http_client.h"
#include "testing/log_capture.h"
#include "testing/testutil.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The update loop runs only on the installed copy, and neither with
// -portable nor with "update": false in config.json.
TEST(UpdateLoopWanted, OnlyOnTheInstalledCopyUnlessTurnedOff) {
  testing::TempDir data;
  std::string installed = joinPath(joinPath(data.str(), "app"), names::kExeName);
  std::string elsewhere = data.file(std::string(names::kExeName));
  for (const auto& exe : {installed, elsewhere}) testing::writeText(exe, "player");
  struct Case {
    std::string exe;
    bool portable;
    std::string config;  // the text of config.json
    bool want;
  } cases[] = {
      {installed, false, "{}", true},
      {installed, false, R"({"update": true})", true},
      {installed, false, R"({"Update": false})", false},
      {installed, true, "{}", false},
      {elsewhere, false, "{}", false},
  };
  for (const auto& c : cases) {
    testing::writeText(data.file("cfg/config.json"), c.config);
    options opts;
    opts.dataDir = data.str();
    opts.portable = c.portable;
    EXPECT_EQ(updateLoopWanted(c.exe, opts, loadConfig(data.file("cfg"))), c.want)
        << c.config << (c.portable ? " -portable" : "") << (c.exe == elsewhere ? " elsewhere" : "");
  }
}

TEST(WorkerStop, BrowserTaskOutlastingTheWaitLeavesNoBrowserAndKeepsTheCode) {
  testing::TempDir data, bin;
  // A stand-in browser that stays until it is killed, under a browser's name
  // so that the profile's sweep knows it.
  std::string browser = bin.file(std::string(names::kBrowserProcessNames[0]));
  fs::copy_file(fsPath(testing::childExe()), fsPath(browser));
  fs::permissions(fsPath(browser), fs::perms::owner_all);
  options opts;
  opts.dataDir = data.str();
  opts.portable = true;
  Config cfg;
  cfg.port = testing::freePort();
  cfg.browser = browser;
  cfg.browserArgs = {"--stay=60000"};

  WorkerDisplay display;
  display.closeWait = 300ms;
  // Ending the launched browser hangs for longer than the wait (a process
  // list or taskkill that takes its time).
  auto ended = std::make_shared<DoneFlag>();
  auto sweeps = std::make_shared<std::atomic<int>>(0);
  display.system.launch = [ended](const std::string& p, const std::vector<std::string>& a) {
    auto b = launchBrowser(p, a);
    if (b) {
      b->end = [end = b->end, ended] {
        std::this_thread::sleep_for(1500ms);
        end();
        ended->set();
      };
    }
    return b;
  };
  display.system.killProfileBrowsers = [sweeps](const std::string& profile) {
    int n = killProfileBrowsers(profile);
    ++*sweeps;
    return n;
  };

  testing::LogCapture logs;
  auto worker = std::async(std::launch::async,
                           [&] { return runWorker(testing::playerExe(), opts, cfg, display); });
  ASSERT_TRUE(testing::eventually([&] { return logs.count("браузер запущен (") == 1; }, 20s));
  EXPECT_EQ(testing::httpRequest(cfg.port, "POST", "/quit").status, 204);
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(worker.get(), 0);
  // The browser task is still busy, yet nothing of the browser is left.
  EXPECT_FALSE(ended->isSet());
  auto left = profileBrowsers(joinPath(data.str(), "browser"));
  ASSERT_TRUE(left.ok()) << left.error().message;
  EXPECT_TRUE(left->empty());
  auto lines = logs.lines();
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line); };
  auto late = at("окно показа не закрылось за 300ms — закрываю браузер");
  auto closed = at("окно показа закрыто (процессов браузера: 1)");
  EXPECT_TRUE(late != lines.end() && closed != lines.end() && closed > late);
  EXPECT_EQ(lines.back(), "показ остановлен (код 0)");

  // The task ends by itself: its end, then its own closing sweep (the third:
  // one before the launch, one by the worker).
  EXPECT_TRUE(ended->waitFor(5s));
  EXPECT_TRUE(testing::eventually([&] { return *sweeps == 3; }, 5s));
}

}  // namespace
}  // namespace kp
