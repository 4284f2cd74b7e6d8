// End to end with real processes: a player that trusts a throw-away release
// key, a release made with kp-release, and a release server on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/probes.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/names.h"
#include "platform/process.h"
#include "testing/fake_backend.h"
#include "testing/http_client.h"
#include "testing/slot_stamp.h"
#include "testing/testutil.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readText;
using testing::TempDir;
using testing::writeText;

std::string releaseToolExe() {
  auto dir = fsPath(os::executablePath()).parent_path();
  return pathUtf8(dir / fsPath("kp-release" + std::string(names::kExeSuffix)));
}

// A port of the range these tests use that nobody holds.
uint16_t testPort() {
  for (int i = 0; i < 200; ++i) {
    auto p = static_cast<uint16_t>(23000 + randomUniform(1000));
    if (!portBusy(p)) return p;
  }
  return 0;
}

class UpdateProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = "/player/" + std::string(names::kUpdateChannel) + "/";
    // A key pair made by the release tool; the player trusts its public key.
    auto keygen = os::runCaptured(releaseToolExe(), {"keygen", keys_.file("release.key")});
    ASSERT_TRUE(keygen.ok()) << keygen.error().message;
    ASSERT_EQ(keygen->exitCode, 0) << keygen->err;
    publicKey_ = std::string(trimSpace(keygen->out));
    ASSERT_EQ(publicKey_.size(), 44u);
  }

  // Copies the built player to dir, re-keyed, with a config.json that checks
  // for updates every second.
  std::string installPlayer(const std::string& dir) {
    std::string exe = joinPath(dir, names::kExeName);
    fs::create_directories(fsPath(dir));
    fs::copy_file(fsPath(testing::playerExe()), fsPath(exe), fs::copy_options::overwrite_existing);
    EXPECT_TRUE(testing::stampReleaseKey(exe, publicKey_));
    writeText(joinPath(dir, "config.json"), R"({"update_check_sec": 1})");
    return exe;
  }

  // Signs a release with the tool and puts manifest and file on the server.
  void publish(const std::string& version, const std::string& content) {
    writeText(keys_.file("release.bin"), content);
    auto sign = os::runCaptured(
        releaseToolExe(), {"sign", keys_.file("release.key"), version, keys_.file("release.bin"),
                           "--out", keys_.file("version.json")});
    ASSERT_TRUE(sign.ok());
    ASSERT_EQ(sign->exitCode, 0) << sign->err;
    be_.putFile(channel_ + "version.json", readText(keys_.file("version.json")));
    be_.putFile(channel_ + std::string(names::kReleaseFileName), content);
  }

  std::vector<std::string> workerArgs(uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {
        "-worker", "-no-browser",        "-data-dir",   data_.str(),
        "-port",   std::to_string(port), "-update-url", be_.url() + channel_ + "version.json"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  os::RunOptions runOptions() const {
    os::RunOptions o;
    o.env = {{"XDG_CONFIG_HOME", keys_.str()}, {"DISPLAY", std::nullopt}};
    o.timeout = 60s;
    return o;
  }

  // Runs a worker that must not look for updates for a few checks' time,
  // then asks it to quit.
  void expectNoManifestRequests(const std::string& exe, std::vector<std::string> extra) {
    uint16_t port = testPort();
    ASSERT_NE(port, 0);
    auto run = std::async(std::launch::async, [&, args = workerArgs(port, extra)] {
      return os::runCaptured(exe, args, runOptions());
    });
    ASSERT_TRUE(testing::waitForPing(port, 30s));
    std::this_thread::sleep_for(3s);  // three check intervals
    testing::httpRequest(port, "POST", "/quit", "{}", {{"Content-Type", "application/json"}});
    auto r = run.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_TRUE(be_.requestsTo(channel_).empty());
  }

  testing::FakeBackend be_;
  TempDir data_;
  TempDir keys_;
  std::string channel_;
  std::string publicKey_;
};

TEST_F(UpdateProcess, InstalledIdleWorkerDownloadsASignedReleaseAndExitsWithTen) {
  std::string exe = installPlayer(data_.file("app"));
  const std::string release(300000, 'N');
  publish("99.0.0", release);
  uint16_t port = testPort();
  ASSERT_NE(port, 0);
  auto r = os::runCaptured(exe, workerArgs(port), runOptions());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->exitCode, 10) << r->err;
  std::string update = data_.file("update");
  EXPECT_EQ(readText(joinPath(update, "pending.exe")), release);
  EXPECT_NE(readText(joinPath(update, "pending.json")).find("\"version\": \"99.0.0\""),
            std::string::npos);
  std::string log = readText(data_.file("player.log"));
  EXPECT_NE(log.find("найдена новая версия 99.0.0, скачиваю"), std::string::npos);
  EXPECT_NE(log.find("перезапуск для установки обновления"), std::string::npos);
  EXPECT_NE(log.find("показ остановлен (код 10)"), std::string::npos);
}

TEST_F(UpdateProcess, PortableRunAndACopyElsewhereNeverAskForTheManifest) {
  publish("99.0.0", "release");
  std::string installed = installPlayer(data_.file("app"));
  expectNoManifestRequests(installed, {"-portable"});
  TempDir elsewhere;
  std::string copy = installPlayer(elsewhere.str());
  expectNoManifestRequests(copy, {});
}

}  // namespace
}  // namespace kp
