// The whole player as shipped, with real processes: installation from a
// foreign folder, autostart, one instance, uninstall, and updates installed
// at start-up with their trial. The data, configuration and home folders
// point into a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <functional>
#include <future>
#include <thread>

#include "app/probes.h"
#include "base/json.h"
#include "platform/autostart.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "testing/fake_backend.h"
#include "testing/fake_player.h"
#include "testing/fake_player_server.h"
#include "testing/slot_stamp.h"
#include "update/apply.h"
#include "update/release.h"
#include "update/update.h"
#include "update/release_tool.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readText;
using testing::TempDir;
using testing::writeText;

using testing::exists;

std::string builtBeside(const std::string& name) {
  auto dir = fsPath(os::executablePath()).parent_path();
  return pathUtf8(dir / fsPath(name + (names::kWindows ? ".exe" : "")));
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

class WholePlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::freeTestPort();
    ASSERT_NE(port_, 0);
    data_ = joinPath(root_.file("local"), "KovalendraPlayer");
    target_ = joinPath(joinPath(data_, "app"), names::kExeName);
  }
  void TearDown() override {
    // Whatever still runs is asked to stop.
    requestQuit(port_);
    (void)waitStopped(port_, 10s);
  }
  os::RunOptions runOptions() const {
    os::RunOptions o;
    o.env["LOCALAPPDATA"] = root_.file("local");
    o.env["AppData"] = std::nullopt;
    o.env["HOME"] = root_.file("home");
    o.env["XDG_CONFIG_HOME"] = root_.file("config");
    o.env["XDG_DATA_HOME"] = std::nullopt;
    o.env["DISPLAY"] = std::nullopt;
    o.timeout = 60s;
    return o;
  }
  int run(const std::string& exe, const std::vector<std::string>& args) {
    auto r = os::runCaptured(exe, args, runOptions());
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->exitCode : -1;
  }
  std::string logText() const { return readText(joinPath(data_, "player.log")); }
  std::string autostartEntry() const {
    if (names::kWindows) return os::readAutostart().value_or("");
    return readText(root_.file("config/autostart/KovalendraPlayer.desktop"));
  }
  std::string configFor(uint16_t port) const {
    return "{\"port\": " + std::to_string(port) + ", \"update\": false}";
  }

  TempDir root_;
  uint16_t port_ = 0;
  std::string data_, target_;
};

TEST_F(WholePlayer, InstallsFromAForeignFolderRunsOnceAndUninstalls) {
  std::string foreign = joinPath(root_.file("downloads"), names::kExeName);
  fs::create_directories(fsPath(root_.file("downloads")));
  fs::copy_file(fsPath(testing::playerExe()), fsPath(foreign));
  writeText(root_.file("downloads/config.json"), configFor(port_));

  EXPECT_EQ(run(foreign, {"-no-browser"}), 0);
  EXPECT_TRUE(exists(target_));
  EXPECT_EQ(readText(joinPath(joinPath(data_, "app"), "config.json")), configFor(port_));
  ASSERT_TRUE(waitFor([&] { return ping(port_); }, 30s)) << logText();
  EXPECT_NE(autostartEntry().find("\"" + target_ + "\""), std::string::npos) << autostartEntry();
  EXPECT_NE(logText().find("установка версии"), std::string::npos);

  // A second guardian finds the player answering.
  EXPECT_EQ(run(target_, {"-no-browser"}), 3);
  EXPECT_NE(logText().find("плеер уже запущен — второй экземпляр не нужен"), std::string::npos);

  // Uninstall from the foreign copy stops the player and removes everything.
  EXPECT_EQ(run(foreign, {"-uninstall"}), 0);
  EXPECT_FALSE(ping(port_));
  EXPECT_EQ(autostartEntry(), "");
  EXPECT_FALSE(exists(data_));
}

// Uninstall started from the installed copy itself: the player that runs on
// the port given with -port (not the configured one) is stopped and the data
// removed, but the copy, its folder and the data folder stay.
TEST_F(WholePlayer, UninstallFromTheInstalledCopyKeepsItAndFollowsThePortOption) {
  fs::create_directories(fsPath(joinPath(data_, "app")));
  fs::copy_file(fsPath(testing::playerExe()), fsPath(target_));
  uint16_t configured = testing::freeTestPort();
  writeText(joinPath(joinPath(data_, "app"), "config.json"), configFor(configured));
  auto guardian = std::async(std::launch::async, [&] {
    return run(target_, {"-no-browser", "-port", std::to_string(port_)});
  });
  ASSERT_TRUE(waitFor([&] { return ping(port_); }, 30s)) << logText();
  writeText(joinPath(data_, "videos/1_a.mp4"), "clip");

  EXPECT_EQ(run(target_, {"-uninstall", "-port", std::to_string(port_)}), 0);
  EXPECT_FALSE(ping(port_));
  ASSERT_EQ(guardian.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(guardian.get(), 0);
  for (const char* gone : {"videos", "browser", "state.json", "player.log"})
    EXPECT_FALSE(exists(joinPath(data_, gone))) << gone;
  EXPECT_TRUE(exists(target_));
  EXPECT_TRUE(exists(joinPath(joinPath(data_, "app"), "config.json")));
  EXPECT_EQ(autostartEntry(), "");
}

// The worker the guardian of the installed copy started: the process of that
// executable whose command line asks for the worker.
int64_t installedWorker(const std::string& exe) {
  auto all = os::listProcesses();
  if (!all) return 0;
  for (const auto& p : *all) {
    std::string cmd = os::processCommandLine(p.pid);
    // The path whole: the trial copy's name begins with the installed one's.
    size_t at = cmd.find(exe);
    if (at == std::string::npos || cmd.find("--worker") == std::string::npos) continue;
    size_t end = at + exe.size();
    if (end == cmd.size() || cmd[end] == ' ' || cmd[end] == '"') return p.pid;
  }
  return 0;
}

TEST_F(WholePlayer, AKilledWorkerIsStartedAgainAfterThePause) {
  fs::create_directories(fsPath(joinPath(data_, "app")));
  fs::copy_file(fsPath(builtBeside("kp_quick_player")), fsPath(target_));
  writeText(joinPath(joinPath(data_, "app"), "config.json"), configFor(port_));
  auto guardian = std::async(std::launch::async, [&] { return run(target_, {"-no-browser"}); });
  ASSERT_TRUE(waitFor([&] { return ping(port_); }, 30s)) << logText();
  int64_t first = installedWorker(target_);
  ASSERT_NE(first, 0);

  ASSERT_TRUE(os::terminateProcess(first));
  ASSERT_TRUE(waitFor([&] { return !ping(port_); }, 10s));
  auto killedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return ping(port_); }, 30s)) << logText();
  // The supervisor pauses (2 s) before the new worker; the new one answers.
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 1500ms);
  int64_t second = installedWorker(target_);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_NE(logText().find("показ аварийно завершился (код "), std::string::npos) << logText();

  requestQuit(port_);
  ASSERT_EQ(guardian.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(guardian.get(), 0);
}

// The live processes whose command line holds the text.
std::vector<int64_t> processesNaming(const std::string& text) {
  std::vector<int64_t> out;
  auto all = os::listProcesses();
  if (!all) return out;
  for (const auto& p : *all)
    if (os::processCommandLine(p.pid).find(text) != std::string::npos) out.push_back(p.pid);
  return out;
}

// Whatever follows the options (a stray word, the second half of an unquoted
// folder with a space), the guardian's child is its worker: one guardian,
// one worker, and the page answers.
TEST_F(WholePlayer, ArgumentsAfterTheOptionsStillGiveOneWorker) {
  struct Case {
    std::string folder;  // named on the command line, and by every process of the run
    std::vector<std::string> tail;
  } cases[] = {
      {root_.file("data"), {"-data-dir", root_.file("data"), "stray"}},
      {root_.file("Signage"), {"-data-dir", root_.file("Signage"), "Data"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-portable", "-no-browser", "-port", std::to_string(port_)};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    auto guardian = std::async(std::launch::async, [&] { return run(testing::playerExe(), args); });
    // A guardian that starts a guardian multiplies within a second.
    bool up = waitFor([&] { return ping(port_) || processesNaming(c.folder).size() > 2; }, 30s);
    std::this_thread::sleep_for(1s);
    size_t count = processesNaming(c.folder).size();
    EXPECT_TRUE(up && ping(port_)) << c.tail.back();
    EXPECT_EQ(count, 2u) << c.tail.back();
    requestQuit(port_);
    bool ended = guardian.wait_for(15s) == std::future_status::ready;
    EXPECT_TRUE(ended) << c.tail.back();
    // Whatever a failure left running goes before the next case.
    for (int i = 0; i < 50 && !processesNaming(c.folder).empty(); ++i) {
      for (int64_t pid : processesNaming(c.folder)) os::terminateProcess(pid);
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(guardian.wait_for(30s), std::future_status::ready);
    int code = guardian.get();
    if (ended) {
      EXPECT_EQ(code, 0) << c.tail.back();
    }
  }
}

// Puts a release signed with a throw-away key into the update folder of an
// installed player that trusts that key.
class UpdateAtStart : public WholePlayer {
 protected:
  void SetUp() override {
    WholePlayer::SetUp();
    key_ = *release::keygen(root_.file("release.key"));
    fs::create_directories(fsPath(joinPath(data_, "app")));
    fs::copy_file(fsPath(builtBeside("kp_quick_player")), fsPath(target_));
    ASSERT_TRUE(testing::stampReleaseKey(target_, key_));
    writeText(joinPath(joinPath(data_, "app"), "config.json"), configFor(port_));
  }
  void putPending(const std::string& releaseFile, const std::string& version) {
    std::string dir = joinPath(data_, "update");
    fs::create_directories(fsPath(dir));
    std::string pending = joinPath(dir, "pending.exe");
    fs::copy_file(fsPath(releaseFile), fsPath(pending));
    release::SignRequest req;
    req.privateKeyPath = root_.file("release.key");
    req.version = version;
    req.releaseFile = pending;
    req.outPath = root_.file("version.json");
    auto m = release::sign(req);
    ASSERT_TRUE(m) << m.error().message;
    writeText(joinPath(dir, "pending.json"), json::encodeIndented(pendingInfo{m->version, m->sha256, m->sig}));
  }
  // A release that answers --selfcheck but behaves as script says once it
  // runs as the trial copy.
  void putBrokenRelease(const std::string& trialScript) {
    std::string release = root_.file(std::string("broken") + (names::kWindows ? ".exe" : ""));
    testing::installFakePlayer(release, "version 1.3.1\n");
    // The scripts go with the paths the release will have.
    writeText(joinPath(joinPath(data_, "update"), "pending.exe") + ".script", "version 1.3.1\n");
    writeText(trialExePath(data_) + ".script", "version 1.3.1\n" + trialScript);
    putPending(release, "1.3.1");
  }
  std::string key_;
};

TEST_F(UpdateAtStart, NewVersionRunsItsTrialAndIsConfirmed) {
  std::string release = root_.file(std::string("release") + (names::kWindows ? ".exe" : ""));
  fs::copy_file(fsPath(builtBeside("kp_quick_player")), fsPath(release));
  ASSERT_TRUE(testing::stampReleaseKey(release, key_));
  ASSERT_TRUE(testing::stampVersion(release, "1.3.1"));
  putPending(release, "1.3.1");
  std::string previous = readText(target_);

  // The installed 1.3.0 applies it, hands over to the new guardian and ends.
  EXPECT_EQ(run(target_, {"-no-browser", "-reset"}), 0);
  EXPECT_NE(logText().find("обновление установлено: 1.3.0 → 1.3.1, перезапуск"), std::string::npos)
      << logText();
  ASSERT_TRUE(waitFor([&] { return pingVersion(port_) == "1.3.1"; }, 30s)) << logText();
  // On trial the release runs from its trial copy; what logon starts is
  // still the previous version.
  EXPECT_TRUE(exists(joinPath(data_, "update/applied.json")));
  EXPECT_TRUE(exists(trialExePath(data_)));
  EXPECT_EQ(readText(target_), previous);
  // The (shortened) trial window passes: confirmed, the release in place,
  // and the installed copy runs it.
  ASSERT_TRUE(waitFor([&] { return logText().find("обновление до 1.3.1 подтверждено") != std::string::npos; },
                      30s))
      << logText();
  EXPECT_FALSE(exists(joinPath(data_, "update/applied.json")));
  EXPECT_EQ(readText(target_), readText(release));
  ASSERT_TRUE(waitFor([&] { return pingVersion(port_) == "1.3.1" && installedWorker(target_) != 0; }, 30s))
      << logText();
  EXPECT_TRUE(waitFor([&] { return !exists(trialExePath(data_)); }, 10s));
  EXPECT_FALSE(exists(joinPath(data_, "update/pending.exe")));
  EXPECT_EQ(logText().find("не работает"), std::string::npos);
  if (::testing::Test::HasFailure()) std::cerr << logText();
}

TEST_F(UpdateAtStart, ReleaseThatCannotRunIsTakenBackAndBlocked) {
  // A release that answers --selfcheck but fails in every other role.
  putBrokenRelease("guardian-exit 1\nrun 0 1\n");

  auto guardian = std::async(std::launch::async, [&] { return run(target_, {"-no-browser"}); });
  // The previous version takes over again and runs.
  ASSERT_TRUE(waitFor([&] { return exists(joinPath(data_, "update/blocked.json")); }, 60s)) << logText();
  ASSERT_TRUE(waitFor([&] { return ping(port_); }, 30s)) << logText();
  EXPECT_NE(readText(joinPath(data_, "update/blocked.json")).find("\"1.3.1\""), std::string::npos);
  EXPECT_FALSE(exists(joinPath(data_, "update/applied.json")));
  EXPECT_NE(logText().find("версия 1.3.1 не работает — возвращена прежняя"), std::string::npos);
  requestQuit(port_);
  ASSERT_EQ(guardian.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(guardian.get(), 0);
}

// Every process whose command line names a path under root (the player's
// guardians and workers of this test), killed at once: a power cut.
void cutPower(const std::string& root) {
  for (int round = 0; round < 3; ++round) {
    auto all = os::listProcesses();
    if (!all) return;
    for (const auto& p : *all)
      if (os::processCommandLine(p.pid).find(root) != std::string::npos) (void)os::terminateProcess(p.pid);
    std::this_thread::sleep_for(200ms);
  }
}

// A power cut while a release that dies as a guardian is on trial: the next
// logon starts the previous version, which runs the trial again, sees the
// release fail and takes over within a minute.
TEST_F(UpdateAtStart, PowerCutDuringTheTrialOfABrokenReleaseLeavesAWorkingPlayer) {
  // As a guardian it lives a while without a player, then dies.
  putBrokenRelease("guardian-live 20000\nguardian-exit 1\n");

  auto first = std::async(std::launch::async, [&] { return run(target_, {"-no-browser"}); });
  ASSERT_TRUE(waitFor([&] { return logText().find("обновление установлено: 1.3.0 → 1.3.1") != std::string::npos; },
                      30s))
      << logText();
  std::this_thread::sleep_for(3s);
  cutPower(root_.str());
  first.wait();
  ASSERT_TRUE(exists(joinPath(data_, "update/applied.json")));
  EXPECT_FALSE(ping(port_));

  auto logon = std::chrono::steady_clock::now();
  auto second = std::async(std::launch::async, [&] { return run(target_, {"-no-browser"}); });
  ASSERT_TRUE(waitFor([&] { return pingVersion(port_) == "1.3.0"; }, 60s)) << logText();
  EXPECT_LT(std::chrono::steady_clock::now() - logon, 60s);
  std::string log = logText();
  EXPECT_NE(log.find("пробный запуск версии 1.3.1 прервался — запускаю его снова (попытка 2 из 3)"),
            std::string::npos)
      << log;
  EXPECT_EQ(blockedVersion(data_), "1.3.1");
  EXPECT_FALSE(exists(joinPath(data_, "update/applied.json")));
  requestQuit(port_);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
}

// The whole road of an update with real processes: the installed 1.3.0 finds
// a signed 1.3.1 on the release server, downloads it and stops its worker with
// code 10; its guardian installs the release after a trial launch, hands over
// to the new guardian, whose worker runs through the (shortened) trial window
// and confirms the update.
TEST_F(UpdateAtStart, ReleaseFoundByTheWorkerIsInstalledAndConfirmed) {
  std::string release = root_.file(std::string("release") + (names::kWindows ? ".exe" : ""));
  fs::copy_file(fsPath(builtBeside("kp_quick_player")), fsPath(release));
  ASSERT_TRUE(testing::stampReleaseKey(release, key_));
  ASSERT_TRUE(testing::stampVersion(release, "1.3.1"));
  release::SignRequest req;
  req.privateKeyPath = root_.file("release.key");
  req.version = "1.3.1";
  req.releaseFile = release;
  req.outPath = root_.file("version.json");
  auto m = release::sign(req);
  ASSERT_TRUE(m) << m.error().message;
  testing::FakeBackend be;
  std::string channel = "/player/" + std::string(names::kUpdateChannel) + "/";
  be.putFile(channel + "version.json", readText(root_.file("version.json")));
  be.putFile(channel + std::string(names::kReleaseFileName), readText(release));
  writeText(joinPath(joinPath(data_, "app"), "config.json"),
            "{\"port\": " + std::to_string(port_) + ", \"update_url\": \"" + be.url() + channel +
                "version.json\", \"update_check_sec\": 1}");

  auto guardian = std::async(std::launch::async, [&] { return run(target_, {"-no-browser"}); });
  ASSERT_TRUE(waitFor([&] { return logText().find("обновление до 1.3.1 подтверждено") != std::string::npos; },
                      90s))
      << logText();
  std::string log = logText();
  EXPECT_NE(log.find("найдена новая версия 1.3.1, скачиваю"), std::string::npos) << log;
  EXPECT_NE(log.find("показ остановлен (код 10)"), std::string::npos) << log;
  EXPECT_NE(log.find("обновление установлено: 1.3.0 → 1.3.1, перезапуск"), std::string::npos) << log;
  EXPECT_FALSE(exists(joinPath(data_, "update/applied.json")));
  // The installed program is now the release, and runs.
  EXPECT_EQ(readText(target_), readText(release));
  ASSERT_TRUE(waitFor([&] { return pingVersion(port_) == "1.3.1" && installedWorker(target_) != 0; }, 30s))
      << logText();
  // The old guardian ended once its successor's player answered.
  ASSERT_EQ(guardian.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(guardian.get(), 0);
  requestQuit(port_);
}

}  // namespace
}  // namespace kp
