// Installing a pending release, its trial and its end.
#include "update/apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "app/globals.h"
#include "app/guardian_timings.h"
#include "platform/files.h"
#include "testing/fake_player.h"
#include "update/release.h"
#include "update/release_tool.h"
#include "update/update.h"
#include "platform/log.h"
#include "testing/testutil.h"
#include "testing/log_capture.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

using testing::exists;

// Collects the log records while it lives.
using testing::LogCapture;

// The installed copy is the previous version; the release on trial lies
// beside it as the trial copy.
class TrialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = data_.file("app/KovalendraPlayer");
    trial_ = trialExePath(data_.str());
    writeText(exe_, "previous");
    writeText(trial_, "new");
  }
  TempDir data_;
  std::string exe_, trial_;
};

TEST_F(TrialFiles, ConfirmPutsTheReleaseInPlaceOnlyWhileATrialRuns) {
  LogCapture log;
  ASSERT_TRUE(confirmUpdate(data_.str(), exe_));  // no marker: nothing happens
  EXPECT_EQ(readText(exe_), "previous");
  EXPECT_TRUE(log.lines().empty());

  writeText(appliedPath(data_.str()), R"({"version":"x"})");
  writeText(failedPath(data_.str()), R"({"version":"x","fails":1})");
  ASSERT_TRUE(confirmUpdate(data_.str(), exe_));
  EXPECT_FALSE(exists(appliedPath(data_.str())));
  EXPECT_FALSE(exists(failedPath(data_.str())));
  EXPECT_EQ(readText(exe_), "new");
  EXPECT_FALSE(exists(exe_ + ".new"));
  EXPECT_TRUE(log.has("обновление до " + globals().version + " подтверждено"));
}

TEST_F(TrialFiles, RollbackBlocksTheReleaseAndLeavesThePreviousVersionInPlace) {
  LogCapture log;
  writeText(appliedPath(data_.str()), "{damaged");
  ASSERT_TRUE(rollback(data_.str(), exe_));
  EXPECT_EQ(readText(exe_), "previous");
  EXPECT_FALSE(exists(trial_));
  EXPECT_FALSE(exists(appliedPath(data_.str())));
  EXPECT_EQ(readText(data_.file("update/blocked.json")),
            "{\n  \"version\": \"" + globals().version + "\"\n}");
  EXPECT_TRUE(log.has("версия " + globals().version +
                      " не работает — возвращена прежняя, эта версия больше ставиться не будет"));

  // Without the previous executable there is nothing to go back to.
  fs::remove(fsPath(exe_));
  writeText(appliedPath(data_.str()), "{}");
  Status st = rollback(data_.str(), exe_);
  EXPECT_EQ(st.message(), "прежняя версия не сохранилась");
  EXPECT_TRUE(exists(appliedPath(data_.str())));
}

TEST_F(TrialFiles, RollbackOfAnotherVersionBlocksThatOne) {
  ASSERT_TRUE(rollback(data_.str(), exe_, "9.9.9"));
  EXPECT_NE(readText(data_.file("update/blocked.json")).find("\"9.9.9\""), std::string::npos);
}

TEST_F(TrialFiles, CleanupKeepsTheTrialCopyOnlyDuringATrial) {
  for (const char* s : {".bad", ".new", ".old"}) writeText(exe_ + s, s);
  writeText(appliedPath(data_.str()), "{}");
  cleanupLeftovers(exe_, data_.str());
  for (const char* s : {".bad", ".new", ".old"}) EXPECT_FALSE(exists(exe_ + s)) << s;
  EXPECT_TRUE(exists(trial_));

  fs::remove(fsPath(appliedPath(data_.str())));
  cleanupLeftovers(exe_, data_.str());
  EXPECT_FALSE(exists(trial_));
  EXPECT_EQ(readText(exe_), "previous");
}

// A trial whose marker outlived a power cut or a crash of its guardian: the
// installed copy runs it again, twice, and drops it the third time.
TEST_F(TrialFiles, InterruptedTrialRunsAgainTwiceThenIsBlocked) {
  LogCapture log;
  EXPECT_EQ(interruptedTrial(data_.str()), "");  // no marker
  writeText(appliedPath(data_.str()), R"({"version":"99.0.0","prev":"1.3.0"})");
  EXPECT_EQ(interruptedTrial(data_.str()), "99.0.0");
  EXPECT_EQ(interruptedTrial(data_.str()), "99.0.0");
  EXPECT_TRUE(log.has("пробный запуск версии 99.0.0 прервался — запускаю его снова (попытка 3 из 3)"));
  EXPECT_EQ(interruptedTrial(data_.str()), "");
  EXPECT_EQ(blockedVersion(data_.str()), "99.0.0");
  EXPECT_FALSE(exists(appliedPath(data_.str())));
  EXPECT_FALSE(exists(trial_));
  EXPECT_EQ(readText(exe_), "previous");

  // Nothing to run again: a marker of the running version (confirmed, the
  // marker left behind) or without its trial copy is removed.
  for (std::string version : {globals().version, std::string("99.0.1")}) {
    writeText(appliedPath(data_.str()), R"({"version":")" + version + R"("})");
    EXPECT_EQ(interruptedTrial(data_.str()), "") << version;
    EXPECT_FALSE(exists(appliedPath(data_.str())));
  }
}

// A pending release in the update folder: a scripted stand-in that prints
// what the case says, signed with a throw-away key.
class PendingRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = *release::keygen(keys_.file("release.key"));
    exe_ = data_.file("app/KovalendraPlayer");
    testing::installFakePlayer(exe_, "version 1.3.0\n");
    timings_.trialLaunchPause = std::chrono::milliseconds(50);
  }

  // Puts a release of version that prints printed; returns its manifest.
  updateManifest put(const std::string& version, const std::string& printed) {
    std::string pexe = pendingPaths(data_.str()).first;
    testing::installFakePlayer(pexe, printed.empty() ? "" : "version " + printed + "\n");
    release::SignRequest req;
    req.privateKeyPath = keys_.file("release.key");
    req.version = version;
    req.releaseFile = pexe;
    req.outPath = keys_.file("version.json");
    auto m = release::sign(req);
    EXPECT_TRUE(m) << m.error().message;
    writePending(*m);
    return *m;
  }
  void writePending(const updateManifest& m) {
    writeText(pendingPaths(data_.str()).second,
              json::encodeIndented(pendingInfo{m.version, m.sha256, m.sig}));
  }
  bool pendingGone() const {
    auto [pexe, pjson] = pendingPaths(data_.str());
    return !exists(pexe) && !exists(pjson);
  }
  Result<bool> apply() { return applyPendingWithKey(data_.str(), exe_, key_, timings_); }

  TempDir data_, keys_;
  std::string key_, exe_;
  GuardianTimings timings_;
};

TEST_F(PendingRelease, InstallsAVerifiedReleaseThatAnswersItsVersion) {
  LogCapture log;
  writeText(failedPath(data_.str()), R"({"version":"1.3.1","fails":2})");
  put("1.3.1", "1.3.1");
  std::string previous = readText(exe_);
  std::string release = readText(pendingPaths(data_.str()).first);
  auto r = apply();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_TRUE(pendingGone());
  EXPECT_FALSE(exists(failedPath(data_.str())));
  // The installed copy stays the previous version until the trial ends.
  EXPECT_EQ(readText(exe_), previous);
  EXPECT_EQ(readText(trialExePath(data_.str())), release);
  appliedInfo applied;
  ASSERT_TRUE(json::decode(readText(appliedPath(data_.str())), applied).ok());
  EXPECT_EQ(applied.version, "1.3.1");
  EXPECT_EQ(applied.prev, globals().version);
  EXPECT_TRUE(std::regex_match(applied.at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << applied.at;
  EXPECT_TRUE(log.has("обновление установлено: " + globals().version + " → 1.3.1, перезапуск"));
  EXPECT_EQ(os::sameFile(exe_, exe_), true);
}

TEST_F(PendingRelease, DropsWhatMustNotBeInstalled) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;  // empty: no error
  } cases[] = {
      {"same version", [&] { put(globals().version, globals().version); }, ""},
      {"older version", [&] { put("1.2.9", "1.2.9"); }, ""},
      {"blocked version",
       [&] {
         put("1.3.1", "1.3.1");
         writeText(data_.file("update/blocked.json"), R"({"version":"1.3.1"})");
       },
       ""},
      {"damaged pending.json",
       [&] {
         put("1.3.1", "1.3.1");
         writeText(pendingPaths(data_.str()).second, "{\"version\":");
       },
       ""},
      {"signature of another version",
       [&] {
         auto m = put("1.3.1", "1.3.1");
         m.version = "1.3.2";
         writePending(m);
       },
       "подпись обновления не прошла проверку"},
      {"digest of another file",
       [&] {
         put("1.3.1", "1.3.1");
         writeText(pendingPaths(data_.str()).first, "tampered");
       },
       "файл обновления повреждён"},
  };
  std::string installed = readText(exe_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fsPath(data_.file("update")));
    c.prepare();
    auto r = apply();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_TRUE(pendingGone());
    EXPECT_EQ(readText(exe_), installed);
    EXPECT_FALSE(exists(appliedPath(data_.str())));
  }
  // No readable record: nothing is touched, a download may be resuming.
  fs::remove_all(fsPath(data_.file("update")));
  writeText(pendingPaths(data_.str()).first + ".part", "half");
  auto r = apply();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(exists(pendingPaths(data_.str()).first + ".part"));
}

TEST_F(PendingRelease, FailedTrialLaunchesAreCountedThenBlocked) {
  // A failure count of another version starts afresh.
  writeText(failedPath(data_.str()), R"({"version":"1.2.0","fails":2})");
  const char* expected[] = {"версия 1.3.1 не прошла пробный запуск (попытка 1 из 3)",
                            "версия 1.3.1 не прошла пробный запуск (попытка 2 из 3)",
                            "версия 1.3.1 не запускается на этом компьютере — больше не ставим"};
  for (int i = 0; i < 3; ++i) {
    put("1.3.1", "");  // prints nothing
    auto started = std::chrono::steady_clock::now();
    auto r = apply();
    // Three launches with two pauses between them.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, expected[i]);
    EXPECT_TRUE(pendingGone());
    if (i < 2) {
      failedInfo f;
      ASSERT_TRUE(json::decode(readText(failedPath(data_.str())), f).ok());
      EXPECT_EQ(f.version, "1.3.1");
      EXPECT_EQ(f.fails, i + 1);
    }
  }
  EXPECT_FALSE(exists(failedPath(data_.str())));
  EXPECT_EQ(blockedVersion(data_.str()), "1.3.1");

  // A release that answers with another version is blocked at once; a
  // damaged failure record counts as none.
  writeText(failedPath(data_.str()), "not json");
  put("1.3.2", "1.3.5");
  auto r = apply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "версия 1.3.2 не запускается на этом компьютере — больше не ставим");
  EXPECT_EQ(blockedVersion(data_.str()), "1.3.2");
}

TEST_F(PendingRelease, KeepsThePendingReleaseWhenItCannotBeInstalledAndHoldsItBack) {
  std::string installed = readText(exe_);
  struct Case {
    const char* name;
    std::string blocker;  // a folder where a file must go
  } cases[] = {
      // Without the trial marker the release would run with no way back.
      {"trial marker cannot be written", appliedPath(data_.str()) + ".tmp"},
      {"trial copy cannot be written", trialExePath(data_.str()) + ".new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fsPath(data_.file("update")));
    fs::create_directories(fsPath(c.blocker) / "x");
    int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Each failure doubles the wait before the worker stops for it again.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      put("1.3.1", "1.3.1");
      auto r = apply();
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find("попытка " + std::to_string(attempt) +
                                       ", следующая не раньше чем через " + std::to_string(attempt) + "h"),
                std::string::npos)
          << r.error().message;
      EXPECT_EQ(readText(exe_), installed);
      EXPECT_TRUE(exists(pendingPaths(data_.str()).first));
      EXPECT_TRUE(exists(pendingPaths(data_.str()).second));
      EXPECT_FALSE(exists(appliedPath(data_.str())));
      EXPECT_FALSE(exists(trialExePath(data_.str())));
      int64_t hour = 3600 * 1000;
      EXPECT_FALSE(installDue(data_.str(), "1.3.1", before + attempt * hour - 60000));
      EXPECT_TRUE(installDue(data_.str(), "1.3.1", before + attempt * hour + 60000));
      EXPECT_TRUE(installDue(data_.str(), "1.3.2", before));  // another release is not held
    }
    // The clock set back by an hour stretches the hold by that hour at most;
    // set back by a day or more, it ends the hold instead of stretching it.
    EXPECT_FALSE(installDue(data_.str(), "1.3.1", before - 3600 * 1000));
    EXPECT_TRUE(installDue(data_.str(), "1.3.1", before - 25 * 3600 * 1000));
    EXPECT_TRUE(installDue(data_.str(), "1.3.1", before - 25 * 3600 * 1000 + 60000));
    fs::remove_all(fsPath(c.blocker));
    // Once it goes through, nothing holds the next release back.
    put("1.3.1", "1.3.1");
    auto r = apply();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(exists(retryPath(data_.str())));
    fs::remove(fsPath(appliedPath(data_.str())));
    fs::remove(fsPath(trialExePath(data_.str())));
  }
}

}  // namespace
}  // namespace kp
