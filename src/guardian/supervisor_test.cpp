// The supervisor with a scripted stand-in worker and shortened waits.
#include "guardian/supervisor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/globals.h"
#include "app/guardian_timings.h"
#include "platform/log.h"
#include "platform/names.h"
#include "platform/processes.h"
#include "platform/signals.h"
#include "testing/fake_player.h"
#include "testing/fake_player_server.h"
#include "testing/log_capture.h"
#include "update/apply.h"
#include "update/update.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readText;
using testing::TempDir;
using testing::writeText;

using testing::exists;

using testing::LogCapture;

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = t_;
    t.trialWindow = 1500ms;
    t.quickRun = 1000ms;
    t.restartPause = 50ms;
    t.crashLoopPause = 1500ms;
    t.startFailPause = 300ms;
    t.stopGrace = 1000ms;
    t.handOverCheck = 1000ms;
    t.probes.spawnAttempts = 2;
    t.probes.spawnPause = 50ms;
    opts_.dataDir = data_.str();
    cfg_.port = 9;  // nothing answers there
    exe_ = joinPath(data_.file("app"), names::kExeName);
  }

  int run(bool installed, std::vector<std::string> args = {}) {
    return supervise(exe_, args, installed, opts_, cfg_, t_);
  }
  std::vector<std::string> starts() { return testing::fakePlayerStarts(exe_); }
  // Waits for a detached start to leave its line.
  bool waitForStart(const std::string& line) {
    for (int i = 0; i < 200; ++i) {
      auto s = starts();
      if (std::find(s.begin(), s.end(), line) != s.end()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  TempDir data_;
  options opts_;
  Config cfg_;
  std::string exe_;
  GuardianTimings t_;
};

TEST_F(Supervisor, CleanEndAndTakenPortEndTheGuardian) {
  for (auto [code, want] : {std::pair{0, 0}, std::pair{3, 3}}) {
    testing::installFakePlayer(exe_, "run 0 " + std::to_string(code) + "\n");
    fs::remove(fsPath(exe_ + ".script.log"));
    EXPECT_EQ(run(false, {"-reset", "-port", "5"}), want);
    EXPECT_EQ(starts(), (std::vector<std::string>{"worker --worker -reset -port 5"}));
  }
}

// The worker's role comes first, where the rest of the command line cannot
// undo it: parsing ends at a stray word, and the guardian's own "-worker=false"
// is not handed on.
TEST_F(Supervisor, WorkerRoleLeadsItsCommandLine) {
  testing::installFakePlayer(exe_, "run 0 0\n");
  EXPECT_EQ(run(false, {"-worker=false", "-data-dir", "C:\\Signage", "Data", "--worker=0"}), 0);
  EXPECT_EQ(starts(), (std::vector<std::string>{"worker --worker -data-dir C:\\Signage Data"}));
}

TEST_F(Supervisor, CrashesRestartAfterGrowingPausesAndOnlyTheFirstWorkerResets) {
  LogCapture log;
  // A crash-loop pause well above the long run's scatter on a loaded machine,
  // so that a pause that did not shrink cannot pass for a slow start; a quick
  // run well above what starting a process takes there (over a second under
  // wine on a busy machine), so that a crash at once always counts as quick.
  t_.crashLoopPause = 3000ms;
  t_.quickRun = 2500ms;
  // Five quick crashes, a long run, one more quick crash, then a clean end.
  testing::installFakePlayer(
      exe_, "run 0 1\nrun 0 2\nrun 0 1\nrun 0 1\nrun 0 1\nrun 3000 7\nrun 0 1\nrun 0 0\n");
  EXPECT_EQ(run(false, {"--reset", "-x"}), 0);
  auto s = starts();
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[0], "worker --worker --reset -x");
  for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i], "worker --worker -x");
  auto t = testing::fakePlayerTimes(exe_);
  ASSERT_EQ(t.size(), 8u);
  // Quick restarts take the short pause: well under the crash-loop pause even
  // when starting a process takes a second on a loaded machine.
  for (int i : {0, 1, 2, 3}) EXPECT_LT(t[i + 1] - t[i], 2000) << "after crash " << i + 1;
  EXPECT_GE(t[5] - t[4], 3000) << "after the fifth quick crash";
  // The long run brought the count back: the pause after it is short again.
  EXPECT_LT(t[6] - t[5], 3000 + 1800);
  EXPECT_LT(t[7] - t[6], 2000);
  // How long each ran, as the line says it, depends on the machine's load.
  EXPECT_EQ(log.count("показ аварийно завершился (код 1, проработал "), 5);
  EXPECT_EQ(log.count("показ аварийно завершился (код 7, проработал "), 1);
}

TEST_F(Supervisor, UpdateExitOnACopyThatIsNotInstalledRestartsAtOnce) {
  // A pause far longer than a start under wine on a busy machine (over a
  // second), so that "at once" cannot be mistaken for the pause.
  t_.restartPause = 10s;
  exe_ = data_.file("elsewhere/KovalendraPlayer");
  testing::installFakePlayer(exe_, "run 0 10\nrun 0 0\n");
  EXPECT_EQ(run(false), 0);
  auto t = testing::fakePlayerTimes(exe_);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_LT(t[1] - t[0], 5000);
}

// Exit code 10 with a release that cannot be installed: the error is logged
// and the worker started again; the guardian does not end.
TEST_F(Supervisor, UpdateExitWhoseReleaseCannotBeInstalledRestartsTheWorker) {
  LogCapture log;
  testing::installFakePlayer(exe_, "run 0 10\nrun 0 0\n");
  writeText(data_.file("update/pending.exe"), "release");
  writeText(data_.file("update/pending.json"),
            R"({"version":"99.0.0","sha256":"00","sig":"AAAA"})");
  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(starts().size(), 2u);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.rfind("обновление не применено: ", 0) == 0; }),
            1);
  EXPECT_FALSE(exists(appliedPath(data_.str())));
}

// The release on trial runs from its trial copy; the installed copy beside
// it is the previous version.
TEST_F(Supervisor, ThreeEarlyCrashesOnTrialRollBack) {
  LogCapture log;
  std::string trial = trialExePath(data_.str());
  testing::installFakePlayer(trial, "run 0 1\n");
  testing::installFakePlayer(exe_, "version 1.2.0\n");
  std::string previous = readText(exe_);
  writeText(appliedPath(data_.str()), R"({"version":"1.3.0","prev":"1.2.0"})");
  EXPECT_EQ(supervise(trial, {"-reset"}, false, opts_, cfg_, t_), 0);
  // The installed copy, untouched, was started as a new guardian without the
  // reset argument.
  EXPECT_EQ(readText(exe_), previous);
  EXPECT_FALSE(exists(appliedPath(data_.str())));
  EXPECT_EQ(readText(data_.file("update/blocked.json")),
            "{\n  \"version\": \"" + globals().version + "\"\n}");
  EXPECT_TRUE(waitForStart("guardian"));
  auto s = testing::fakePlayerStarts(trial);
  EXPECT_EQ(std::count(s.begin(), s.end(), "worker --worker -reset") +
                std::count(s.begin(), s.end(), "worker --worker"),
            3);
}

// A rollback needs the previous version: without it the release stays and
// its workers are restarted as after any crash.
TEST_F(Supervisor, TrialRollbackWithoutThePreviousVersionKeepsRestarting) {
  LogCapture log;
  std::string trial = trialExePath(data_.str());
  testing::installFakePlayer(trial, "run 0 1\nrun 0 1\nrun 0 1\nrun 0 0\n");
  writeText(appliedPath(data_.str()), R"({"version":"1.3.0"})");
  EXPECT_EQ(supervise(trial, {}, false, opts_, cfg_, t_), 0);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "откат обновления не удался: прежняя версия не сохранилась"),
            lines.end())
      << log.text();
  EXPECT_EQ(testing::fakePlayerStarts(trial).size(), 4u);
  EXPECT_TRUE(exists(appliedPath(data_.str())));
  EXPECT_FALSE(exists(data_.file("update/blocked.json")));
}

// Two early crashes do not roll back; a worker that runs through the trial
// window confirms: the release replaces the installed copy, which takes over.
TEST_F(Supervisor, TwoEarlyCrashesThenALongRunConfirmAndHandBack) {
  LogCapture log;
  std::string trial = trialExePath(data_.str());
  testing::installFakePlayer(trial, "run 0 1\nrun 0 1\nrun 60000 0\n");
  testing::installFakePlayer(exe_, "version 1.2.0\n");
  std::string release = readText(trial);
  writeText(appliedPath(data_.str()), "{}");
  EXPECT_EQ(supervise(trial, {}, false, opts_, cfg_, t_), 0);
  EXPECT_FALSE(exists(appliedPath(data_.str())));
  EXPECT_FALSE(exists(data_.file("update/blocked.json")));
  EXPECT_EQ(readText(exe_), release);
  EXPECT_TRUE(waitForStart("guardian"));
  auto lines = log.lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "обновление до " + globals().version + " подтверждено"),
      lines.end());
}

// The old guardian hands over only to the version on trial: a player of
// another version answering on the port is not proof, and a trial copy that
// never answers is ended with its processes, blocked and taken back.
TEST_F(Supervisor, HandOverNeedsTheVersionOnTrialAndEndsAFailedRelease) {
  LogCapture log;
  testing::FakePlayerServer old("1.2.0");
  std::string trial = trialExePath(data_.str());
  testing::installFakePlayer(exe_, "version 1.2.0\n");
  testing::installFakePlayer(trial, "guardian-live 60000\n");
  writeText(appliedPath(data_.str()), R"({"version":"1.3.1","prev":"1.2.0"})");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(handOverAfterUpdate(exe_, {}, data_.str(), old.port(), t_));
  EXPECT_GE(std::chrono::steady_clock::now() - started, t_.handOverCheck);
  EXPECT_EQ(blockedVersion(data_.str()), "1.3.1");
  EXPECT_FALSE(exists(appliedPath(data_.str())));
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "вместо новой версии 1.3.1 отвечает версия 1.2.0 — возвращаю прежнюю"),
            lines.end());
  // Its process is gone.
  auto all = os::listProcesses();
  ASSERT_TRUE(all);
  for (const auto& p : *all)
    EXPECT_EQ(os::processCommandLine(p.pid).find(trial), std::string::npos) << p.pid;

  // A trial copy that ends at once is noticed at once, long before the check
  // would end (a start alone can take a second under wine on a busy machine).
  t_.handOverCheck = 10s;
  fs::remove(fsPath(data_.file("update/blocked.json")));
  testing::installFakePlayer(trial, "guardian-exit 1\n");
  writeText(appliedPath(data_.str()), R"({"version":"1.3.1","prev":"1.2.0"})");
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(handOverAfterUpdate(exe_, {}, data_.str(), old.port(), t_));
  EXPECT_LT(std::chrono::steady_clock::now() - started, t_.handOverCheck);
  EXPECT_EQ(blockedVersion(data_.str()), "1.3.1");
  lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "новая версия 1.3.1 завершилась (код 1), не дав ответа — возвращаю прежнюю"),
            lines.end());
}

TEST_F(Supervisor, FailedStartIsRetriedAfterThePause) {
  LogCapture log;
  std::string script = "run 0 0\n";
  // The executable appears once the first start has failed.
  auto later = std::async(std::launch::async, [&] {
    for (int i = 0; i < 400 && log.lines().empty(); ++i) std::this_thread::sleep_for(25ms);
    testing::installFakePlayer(exe_, script);
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(false), 0);
  later.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("не удалось запустить показ: ", 0), 0u) << lines[0];
}

TEST_F(Supervisor, StopRequestGivesTheWorkerItsGraceThenEndsItsTree) {
  testing::installFakePlayer(exe_, "deaf\ngrandchild\nrun 60000 0\n");
  auto result = std::async(std::launch::async, [&] { return run(false); });
  ASSERT_TRUE(waitForStart("grandchild --grandchild"));
  auto asked = std::chrono::steady_clock::now();
  os::raiseStopForTest();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 5000ms);
}

TEST(ExitCode, OfAFinishedWait) {
  os::ExitStatus clean{true, 0, 0}, crash{true, 0xC0000005u, 0}, signalled{false, 0, 9};
  EXPECT_EQ(exitCodeOf(clean), 0);
  EXPECT_EQ(exitCodeOf(crash), 3221225477LL);
  EXPECT_EQ(exitCodeOf(signalled), -1);
  EXPECT_EQ(exitCodeOf(Error{"wait failed"}), -1);
}

}  // namespace
}  // namespace kp
