// Installation into the player folder: versions, a running player, the
// configuration carried over and the start of the installed copy.
#include "guardian/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/globals.h"
#include "app/guardian_timings.h"
#include "platform/log.h"
#include "platform/names.h"
#include "testing/fake_player.h"
#include "testing/fake_player_server.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readText;
using testing::TempDir;
using testing::writeText;

using testing::exists;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = timings_;
    t.installWait = 600ms;
    // Answered at once as a rule; the limit only bounds the copy that hangs,
    // and starting a program under wine on a busy machine takes a second.
    t.versionQuery = 4000ms;
    t.probes.spawnAttempts = 2;
    t.probes.spawnPause = 50ms;
    exe_ = joinPath(src_.file("download"), names::kExeName);
    testing::installFakePlayer(exe_, "");
    target_ = installedTarget(data_.str());
    log::setObserver([this](std::string_view rec) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(rec.substr(20, rec.size() - 21));
    });
  }
  void TearDown() override {
    log::setObserver(nullptr);
  }
  // An installed copy that answers --selfcheck as the script says.
  void installed(const std::string& script) {
    testing::installFakePlayer(target_, script);
    { std::ofstream(fsPath(target_), std::ios::app) << "installed"; }
  }
  bool replaced() { return readText(target_) == readText(exe_); }
  bool started(const std::string& line) {
    for (int i = 0; i < 100; ++i) {
      auto s = testing::fakePlayerStarts(target_);
      if (std::find(s.begin(), s.end(), line) != s.end()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  Status install(uint16_t port, std::vector<std::string> args = {"-reset"}) {
    Config cfg;
    cfg.port = port;
    return installAndRun(exe_, target_, args, cfg, timings_);
  }

  TempDir src_, data_;
  std::string exe_, target_;
  GuardianTimings timings_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(Install, NothingInstalledYet) {
  testing::FakePlayerServer nobody("", false);
  ASSERT_TRUE(install(nobody.port() + 1));
  EXPECT_TRUE(replaced());
  EXPECT_FALSE(exists(target_ + ".old"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"установка версии " + globals().version + " в " + target_}));
  // Started with the same arguments, the reset included.
  EXPECT_TRUE(started("guardian -reset"));
}

TEST_F(Install, OlderPlayerRunningIsStoppedAndReplaced) {
  installed("version 1.2.9\n");
  writeText(data_.file("update/blocked.json"), R"({"version":"1.3.5"})");
  testing::FakePlayerServer player("1.2.9");
  ASSERT_TRUE(install(player.port()));
  EXPECT_TRUE(player.quitReceived());
  EXPECT_TRUE(replaced());
  EXPECT_EQ(readText(target_ + ".old").substr(readText(target_ + ".old").size() - 9), "installed");
  EXPECT_FALSE(exists(data_.file("update")));
  EXPECT_EQ(lines()[0], "обновление установленной версии 1.2.9 → " + globals().version);
  EXPECT_TRUE(started("guardian -reset"));
}

TEST_F(Install, SameOrNewerVersionIsLeftAlone) {
  // The same version with a player running: nothing logged, nothing started.
  installed("version " + globals().version + "\n");
  {
    testing::FakePlayerServer player(globals().version);
    ASSERT_TRUE(install(player.port()));
    EXPECT_FALSE(player.quitReceived());
  }
  EXPECT_FALSE(replaced());
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(testing::fakePlayerStarts(target_).empty());

  // A newer version and no player: started, not replaced.
  installed("version 1.4.0\n");
  testing::FakePlayerServer nobody("", false);
  ASSERT_TRUE(install(nobody.port() + 1));
  EXPECT_FALSE(replaced());
  EXPECT_EQ(lines(), (std::vector<std::string>{"уже установлена более новая версия 1.4.0 — запускаю её"}));
  EXPECT_TRUE(started("guardian -reset"));
}

TEST_F(Install, InstalledCopyWithoutAProperVersionIsReplaced) {
  for (std::string script : {"version 1.4.0-beta\n", "", "selfcheck-hang\n"}) {
    SCOPED_TRACE(script);
    installed(script);
    testing::FakePlayerServer nobody("", false);
    ASSERT_TRUE(install(nobody.port() + 1, {}));
    EXPECT_TRUE(replaced());
  }
}

TEST_F(Install, PortHeldByAnotherProgram) {
  testing::FakePlayerServer other("", false);
  // Installed version not older: nothing started, said once.
  installed("version " + globals().version + "\n");
  ASSERT_TRUE(install(other.port()));
  EXPECT_TRUE(testing::fakePlayerStarts(target_).empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{"порт " + std::to_string(other.port()) +
                                               " занят другой программой, а не плеером — плеер не запущен"}));
  // Installed version older: the port never frees, nothing is changed.
  installed("version 1.0\n");
  Status st = install(other.port());
  EXPECT_EQ(st.message(), "запущенный плеер не остановился");
  EXPECT_FALSE(replaced());
}

TEST_F(Install, ConfigurationIsCarriedOverWhenItDiffers) {
  installed("version 9.0\n");
  testing::FakePlayerServer nobody("", false);
  std::string cfg = R"({"server":"https://a.example"})";
  writeText(joinPath(src_.file("download"), "config.json"), cfg);
  ASSERT_TRUE(install(nobody.port() + 1));
  EXPECT_EQ(readText(data_.file("app/config.json")), cfg);
  EXPECT_FALSE(exists(data_.file("app/config.json.tmp")));
  auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "config.json скопирован в папку плеера"), l.end());
  // The same bytes again: no write, no line.
  size_t before = lines().size();
  ASSERT_TRUE(install(nobody.port() + 1));
  EXPECT_EQ(lines().size(), before + 1);  // only the newer-version line
}

TEST_F(Install, UnwritablePlayerFolderFailsAndKeepsTheInstalledCopy) {
  installed("version 1.0\n");
  fs::create_directories(fsPath(target_ + ".new") / "x");
  testing::FakePlayerServer nobody("", false);
  EXPECT_FALSE(install(nobody.port() + 1));
  EXPECT_EQ(readText(target_).substr(readText(target_).size() - 9), "installed");
  EXPECT_TRUE(testing::fakePlayerStarts(target_).empty());
}

}  // namespace
}  // namespace kp
