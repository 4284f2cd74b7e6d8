// The update check against a release server on 127.0.0.1, and the loop that
// runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "backend/download.h"
#include "base/base64.h"
#include "base/ed25519.h"
#include "base/fs.h"
#include "platform/log.h"
#include "platform/names.h"
#include "remote/tzdb.h"
#include "testing/fake_backend.h"
#include "testing/log_capture.h"
#include "testing/testutil.h"
#include "update/release.h"
#include "update/apply.h"
#include "update/update.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::LogCapture;
using testing::readText;
using testing::Reply;
using testing::TempDir;
using testing::writeText;

std::string sha256Hex(const std::string& data) {
  TempDir d;
  writeText(d.file("f"), data);
  Hasher h(GCRY_MD_SHA256);
  return *fileHash(d.file("f"), h);
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = ed25519::newSeed();
    env_.releaseKey = base64Encode(*ed25519::publicKeyOf(seed_));
    env_.ownVersion = "1.3.0";
    env_.now = [] { return Clock::now(); };
    app_.dataDir = data_.str();
    app_.cfg.updateURL =
        be_.url() + "/player/" + std::string(names::kUpdateChannel) + "/version.json";
    log::setConsoleEnabled(false);
  }
  void TearDown() override { log::setConsoleEnabled(true); }

  std::string sign(const std::string& version, const std::string& digest) {
    return base64Encode(*ed25519::sign(seed_, releaseMessage(version, digest)));
  }
  std::string releasePath() const {
    return "/player/" + std::string(names::kUpdateChannel) + "/" +
           std::string(names::kReleaseFileName);
  }
  std::string manifestPath() const {
    return "/player/" + std::string(names::kUpdateChannel) + "/version.json";
  }
  // Serves a signed manifest for version whose release file is content.
  updateManifest publish(const std::string& version, const std::string& content,
                         const std::string& url = "", bool urgent = false) {
    updateManifest m{version, sha256Hex(content), url, "", urgent};
    m.sig = sign(version, m.sha256);
    serve(m);
    be_.putFile(releasePath(), content);
    return m;
  }
  void serve(const updateManifest& m) { be_.putFile(manifestPath(), json::encodeCompact(m)); }
  size_t fetches(const std::string& path) { return be_.requestsTo(path).size(); }
  std::string pendingExe() const { return pendingPaths(data_.str()).first; }
  std::string pendingJson() const { return pendingPaths(data_.str()).second; }
  std::string note() {
    std::lock_guard<std::mutex> lk(app_.mu);
    return app_.updateNote;
  }
  bool check() { return checkUpdate(app_, std::stop_token{}, env_); }

  FakeBackend be_;
  TempDir data_;
  App app_;
  UpdateEnv env_;
  std::string seed_;
};

TEST_F(UpdateCheck, NewerSignedReleaseIsDownloadedVerifiedAndReused) {
  const std::string content(260000, 'R');
  auto m = publish("1.4.0", content);
  LogCapture logs;
  ASSERT_TRUE(check());
  EXPECT_EQ(readText(pendingExe()), content);
  pendingInfo p;
  ASSERT_TRUE(json::decode(readText(pendingJson()), p).ok());
  EXPECT_EQ(p.version, "1.4.0");
  EXPECT_EQ(p.sha256, m.sha256);
  EXPECT_EQ(p.sig, m.sig);
  EXPECT_EQ(note(), "скачана версия 1.4.0 — установится ночью или при следующем включении");
  EXPECT_EQ(fetches(releasePath()), 1u);  // the release file beside the manifest
  {
    std::lock_guard<std::mutex> lk(app_.mu);
    EXPECT_EQ(app_.progress, "");
    EXPECT_FALSE(app_.updateUrgent);
  }
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "найдена новая версия 1.4.0, скачиваю");
  EXPECT_EQ(lines[1], "обновление 1.4.0 скачано и проверено (0.3 МБ)");

  // A ready release is reused without downloading it again.
  setUpdateNote(app_, "");
  ASSERT_TRUE(check());
  EXPECT_EQ(fetches(releasePath()), 1u);
  EXPECT_EQ(note(), readyNote("1.4.0"));

  // The same version as the running one: pending files dropped, note cleared.
  env_.ownVersion = "1.4.0";
  EXPECT_FALSE(check());
  EXPECT_FALSE(fs::exists(fsPath(pendingExe())));
  EXPECT_FALSE(fs::exists(fsPath(pendingJson())));
  EXPECT_EQ(note(), "");
}

TEST_F(UpdateCheck, ReadyReleaseWhoseFileChangedIsDownloadedAgain) {
  const std::string content = "release bytes";
  publish("1.4.0", content);
  ASSERT_TRUE(check());
  writeText(pendingExe(), "tampered");
  ASSERT_TRUE(check());
  EXPECT_EQ(readText(pendingExe()), content);
  EXPECT_EQ(fetches(releasePath()), 2u);
}

TEST_F(UpdateCheck, UpperCaseDigestAndUrgentFlag) {
  const std::string content = "urgent release";
  updateManifest m{"1.4.0", upper(sha256Hex(content)), "", "", true};
  m.sig = sign(m.version, m.sha256);  // signed over the lower-case form
  serve(m);
  be_.putFile(releasePath(), content);
  ASSERT_TRUE(check());
  EXPECT_EQ(readText(pendingExe()), content);
  std::lock_guard<std::mutex> lk(app_.mu);
  EXPECT_TRUE(app_.updateUrgent);
}

TEST_F(UpdateCheck, RelativeAndAbsoluteReleaseAddresses) {
  struct Case {
    std::string url, path;
  } cases[] = {
      {"builds/p-1.4.0.bin",
       "/player/" + std::string(names::kUpdateChannel) + "/builds/p-1.4.0.bin"},
      {"/elsewhere/p.bin", "/elsewhere/p.bin"},
      {be_.url() + "/abs/p.bin", "/abs/p.bin"},
  };
  for (const auto& c : cases) {
    dropPending(data_.str());
    const std::string content = "release for " + c.path;
    updateManifest m{"1.4.0", sha256Hex(content), c.url, "", false};
    m.sig = sign(m.version, m.sha256);
    serve(m);
    be_.putFile(c.path, content);
    EXPECT_TRUE(check()) << c.url;
    EXPECT_EQ(readText(pendingExe()), content);
    EXPECT_EQ(fetches(c.path), 1u);
  }
}

TEST_F(UpdateCheck, BlockedVersionIsIgnoredAndChangesNothing) {
  publish("1.4.0", "blocked release");
  writeText(joinPath(joinPath(data_.str(), "update"), "blocked.json"), R"({"version":"1.4.0"})");
  writeText(pendingExe() + ".part", "partial");
  setUpdateNote(app_, "old note");
  LogCapture logs;
  EXPECT_FALSE(check());
  EXPECT_EQ(fetches(releasePath()), 0u);
  EXPECT_EQ(readText(pendingExe() + ".part"), "partial");
  EXPECT_EQ(note(), "old note");
  EXPECT_TRUE(logs.lines().empty());
  // A newer release than the blocked one is not affected.
  fs::remove(fsPath(pendingExe() + ".part"));
  publish("1.4.1", "next release");
  EXPECT_TRUE(check());
}

TEST_F(UpdateCheck, SignatureAndKeyFailuresDownloadAndRemoveNothing) {
  const std::string content = "release";
  const std::string digest = sha256Hex(content);
  std::string good = sign("1.4.0", digest);
  std::string otherKey = base64Encode(*ed25519::publicKeyOf(ed25519::newSeed()));
  struct Case {
    std::string key, sig, digest, text;
  } cases[] = {
      {env_.releaseKey, sign("1.4.1", digest), digest, "подпись обновления не прошла проверку"},
      {env_.releaseKey, sign("1.4.0", sha256Hex("other")), digest,
       "подпись обновления не прошла проверку"},
      {otherKey, good, digest, "подпись обновления не прошла проверку"},
      {env_.releaseKey, good.substr(4), digest, "подпись обновления не прошла проверку"},
      {env_.releaseKey, "***not base64***", digest, "подпись обновления не прошла проверку"},
      {env_.releaseKey, base64Encode(std::string(32, 's')), digest,
       "подпись обновления не прошла проверку"},
      {"", good, digest, "ключ обновлений не встроен в сборку"},
      {"AAAA", good, digest, "встроенный ключ обновлений повреждён"},
      {"%%not a key%%", good, digest, "встроенный ключ обновлений повреждён"},
  };
  be_.putFile(releasePath(), content);
  writeText(pendingExe() + ".part", "partial");
  for (const auto& c : cases) {
    env_.releaseKey = c.key;
    serve(updateManifest{"1.4.0", c.digest, "", c.sig, false});
    LogCapture logs;
    EXPECT_FALSE(check());
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"обновление 1.4.0 отклонено: " + c.text})
        << c.sig;
  }
  EXPECT_EQ(fetches(releasePath()), 0u);
  EXPECT_EQ(readText(pendingExe() + ".part"), "partial");
}

TEST_F(UpdateCheck, UnreachableOr404IsSilentOtherStatusesAreLogged) {
  writeText(pendingExe(), "kept");
  setUpdateNote(app_, "kept note");
  {
    LogCapture logs;
    EXPECT_FALSE(check());  // nothing served: 404
    be_.on("GET", manifestPath(), [](const testing::RecordedRequest&) {
      Reply r;
      r.dropConnection = true;
      return std::optional<Reply>(r);
    });
    EXPECT_FALSE(check());  // no reply
    EXPECT_TRUE(logs.lines().empty());
  }
  be_.clearHandlers();
  be_.on("GET", manifestPath(), [](const testing::RecordedRequest&) {
    return std::optional<Reply>(Reply::text(500, "  boom \n"));
  });
  LogCapture logs;
  EXPECT_FALSE(check());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"проверка обновлений: HTTP 500: boom"});
  EXPECT_EQ(readText(pendingExe()), "kept");
  EXPECT_EQ(note(), "kept note");
}

TEST_F(UpdateCheck, BadManifestsAreLoggedAndNeverCrash) {
  const std::string content = "release";
  const std::string digest = sha256Hex(content);
  be_.putFile(releasePath(), content);
  struct Case {
    std::string body;
    std::string logPrefix;
    bool dropsPending;
  } cases[] = {
      {"this is not json", "проверка обновлений: непонятный ответ сервера: ", false},
      {"", "проверка обновлений: непонятный ответ сервера: ", false},
      {"{\"version\":\"" + std::string(10 * 1000 * 1000, '9') + "\"}",
       "проверка обновлений: непонятный ответ сервера: ", false},
      {json::encodeCompact(
           updateManifest{"1.3.0-rc1", digest, "", sign("1.3.0-rc1", digest), false}),
       "проверка обновлений: в манифесте неверная версия «1.3.0-rc1»", true},
      {json::encodeCompact(updateManifest{"99999999999999999999.1", digest, "",
                                          sign("99999999999999999999.1", digest), false}),
       "проверка обновлений: в манифесте неверная версия «99999999999999999999.1»", true},
      {R"({"version":["1.4.0"],"sha256":1})",
       "проверка обновлений: непонятный ответ сервера: ", false},
  };
  for (const auto& c : cases) {
    writeText(pendingExe(), "kept");
    be_.putFile(manifestPath(), c.body);
    LogCapture logs;
    EXPECT_FALSE(check());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << c.body.substr(0, 80);
    EXPECT_EQ(lines[0].substr(0, c.logPrefix.size()), c.logPrefix);
    EXPECT_LT(lines[0].size(), 400u);
    EXPECT_EQ(fs::exists(fsPath(pendingExe())), !c.dropsPending) << c.body.substr(0, 80);
  }
  EXPECT_EQ(fetches(releasePath()), 0u);
}

TEST_F(UpdateCheck, DigestMismatchesLeaveNoPendingFiles) {
  // The server's file is not the signed one: the download itself refuses it.
  auto m = publish("1.4.0", "the signed release");
  be_.putFile(releasePath(), "something else");
  {
    LogCapture logs;
    EXPECT_FALSE(check());
    EXPECT_EQ(logs.lines().back(), "обновление 1.4.0 не скачалось: контрольная сумма не совпала");
  }
  EXPECT_FALSE(fs::exists(fsPath(pendingExe())));
  EXPECT_FALSE(fs::exists(fsPath(pendingExe() + ".part")));
  EXPECT_FALSE(fs::exists(fsPath(pendingJson())));

  // A signed digest that is no SHA-256 at all: nothing checks it during the
  // download, the check afterwards does.
  updateManifest odd{"1.4.0", "not-a-digest", "", sign("1.4.0", "not-a-digest"), false};
  serve(odd);
  LogCapture logs;
  EXPECT_FALSE(check());
  EXPECT_EQ(logs.lines().back(), "обновление 1.4.0: контрольная сумма не совпала");
  EXPECT_FALSE(fs::exists(fsPath(pendingExe())));
  EXPECT_FALSE(fs::exists(fsPath(pendingJson())));
  EXPECT_EQ(note(), "");
}

// A part file is resumed only for the release it was started for: bytes of
// another release (or of unknown origin) would spoil the download.
TEST_F(UpdateCheck, ResumesAPartialDownloadOnlyOfTheSameRelease) {
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  auto m = publish("1.4.0", content);
  std::string older(120000, 'o');
  for (std::string record : {std::string(), R"({"version":"1.3.9","sha256":")" + m.sha256 + R"("})",
                             std::string(R"({"version":"1.4.0","sha256":"00"})")}) {
    SCOPED_TRACE(record);
    dropPending(data_.str());
    writeText(pendingExe() + ".part", older);
    if (!record.empty()) writeText(partRecordPath(data_.str()), record);
    size_t before = be_.requestsTo(releasePath()).size();
    ASSERT_TRUE(check());
    EXPECT_EQ(readText(pendingExe()), content);
    auto reqs = be_.requestsTo(releasePath());
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_FALSE(reqs.back().header("Range").has_value());
    EXPECT_FALSE(fs::exists(fsPath(partRecordPath(data_.str()))));
  }
  // The part of this very release: fetched from where it stopped.
  dropPending(data_.str());
  writeText(pendingExe() + ".part", content.substr(0, 120000));
  writeText(partRecordPath(data_.str()), json::encodeCompact(pendingInfo{"1.4.0", m.sha256, ""}));
  ASSERT_TRUE(check());
  EXPECT_EQ(readText(pendingExe()), content);
  EXPECT_EQ(be_.requestsTo(releasePath()).back().header("Range").value_or(""), "bytes=120000-");
}

// A hostile or broken release server: a stated length far above any
// release, a body without end, and a server that trickles. None of them fills
// the disk or holds the check beyond its deadline, and the next check still
// sees a newer release.
TEST_F(UpdateCheck, AHostileReleaseServerIsBoundedInBytesDiskAndTime) {
  publish("1.4.0", "the signed release");
  std::string part = pendingExe() + ".part";

  // Ten gigabytes announced: refused before a byte is written.
  be_.on("GET", releasePath(), [](const auto&) {
    Reply r = Reply::text(200, std::string(64 * 1024, 'z'));
    r.declaredLength = 10'000'000'000;
    r.endless = true;
    return std::optional<Reply>(r);
  });
  {
    LogCapture logs;
    EXPECT_FALSE(check());
    EXPECT_EQ(logs.lines().back(),
              "обновление 1.4.0 не скачалось: файл больше допустимых 512 МБ (сервер объявил 9537 МБ)");
    EXPECT_FALSE(fs::exists(fsPath(part)));
  }

  // A body without a length that never ends, on a disk with 6 MiB above the
  // reserve (a tenth of a 100 MiB disk): cut off near the reserve, and the
  // partial file goes so that the videos keep their room.
  be_.clearHandlers();
  be_.on("GET", releasePath(), [](const auto&) {
    Reply r = Reply::text(200, std::string(64 * 1024, 'z'));
    r.noContentLength = true;
    r.endless = true;
    return std::optional<Reply>(r);
  });
  std::atomic<int64_t> largestPart{0};
  env_.diskSpace = [&](const std::string&) -> Result<os::DiskSpace> {
    int64_t held = fs::exists(fsPath(part)) ? static_cast<int64_t>(fs::file_size(fsPath(part))) : 0;
    largestPart = std::max<int64_t>(largestPart, held);
    return os::DiskSpace{100 * kMiB, 16 * kMiB - held};
  };
  {
    LogCapture logs;
    EXPECT_FALSE(check());
    EXPECT_EQ(logs.lines().back().rfind("обновление 1.4.0 не скачалось: мало места на диске: ", 0), 0u)
        << logs.lines().back();
    EXPECT_FALSE(fs::exists(fsPath(part)));
    EXPECT_LE(largestPart.load(), 6 * kMiB);
  }
  env_.diskSpace = nullptr;

  // One byte every 100 ms (within the stall time) against a deadline of 1 s:
  // the check returns after about the deadline, keeps what came for the next
  // check, and that next check finds the newer release published meanwhile.
  std::string content = "the signed release";
  be_.clearHandlers();
  be_.on("GET", releasePath(), [&](const testing::RecordedRequest& req) {
    Reply r = testing::serveBytes(content, req);
    r.chunk = 1;
    r.pace = 100ms;
    return std::optional<Reply>(r);
  });
  env_.timings.releaseDeadline = 1s;
  auto t0 = std::chrono::steady_clock::now();
  {
    LogCapture logs;
    EXPECT_FALSE(check());
    EXPECT_EQ(logs.lines().back(),
              "обновление 1.4.0 не скачалось: загрузка не уложилась в 1s, продолжу в следующий раз");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  std::string held = readText(part);
  EXPECT_GE(held.size(), 3u);
  EXPECT_EQ(held, content.substr(0, held.size()));

  be_.clearHandlers();
  publish("1.5.0", "a newer signed release");
  env_.timings.releaseDeadline = 30min;
  ASSERT_TRUE(check());
  EXPECT_EQ(readText(pendingExe()), "a newer signed release");
}

TEST_F(UpdateCheck, UnwritableRecordIsNotReportedReady) {
  publish("1.4.0", "release");
  // The record's temporary file cannot be created.
  fs::create_directories(fsPath(pendingJson() + ".tmp") / "x");
  LogCapture logs;
  EXPECT_FALSE(check());
  EXPECT_FALSE(fs::exists(fsPath(pendingJson())));
  EXPECT_EQ(note(), "");
  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("запись " + pendingJson() + ": ", 0), 0u) << lines.back();
}

// The loop: the first check, the interval with its jitter, and the wait for
// a permitted restart.
class UpdateLoop : public UpdateCheck {
 protected:
  std::vector<std::chrono::steady_clock::time_point> manifestTimes() {
    std::lock_guard<std::mutex> lk(mu_);
    return times_;
  }
  void recordManifestRequests() {
    be_.on("GET", manifestPath(), [this](const testing::RecordedRequest&) {
      std::lock_guard<std::mutex> lk(mu_);
      times_.push_back(std::chrono::steady_clock::now());
      return std::optional<Reply>();  // fall through to the stored file (404 without one)
    });
  }
  // Waits up to the limit for the condition.
  static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return pred();
  }
  // The worker's stop for the update: counted, and the loop's stop token
  // tripped as the worker's would be.
  void countQuits() {
    app_.quit = [this] {
      ++quits_;
      stop_.request_stop();
    };
  }
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::atomic<int> quits_{0};
  std::stop_source stop_;
};

TEST_F(UpdateLoop, FirstCheckAtTheSmallerOfIntervalAndCapThenIntervalWithJitter) {
  struct Case {
    int64_t checkSec;                     // update_check_sec
    std::chrono::milliseconds cap, dflt;  // first-check cap, default interval
    std::chrono::milliseconds first, every;
  } cases[] = {
      {1, 30s, 6h, 1000ms, 1000ms},       // the interval is below the cap
      {0, 300ms, 1500ms, 300ms, 1500ms},  // 0: the default interval; the cap comes first
  };
  for (const auto& c : cases) {
    times_.clear();
    be_.clearHandlers();
    recordManifestRequests();
    app_.cfg.updateCheckSec = c.checkSec;
    env_.timings.firstCheckCap = c.cap;
    env_.timings.defaultInterval = c.dflt;
    std::stop_source stop;
    auto start = std::chrono::steady_clock::now();
    std::thread loop([&] { updateLoop(app_, stop.get_token(), env_); });
    // Generous upper bounds: a loaded machine (wine, tests alongside) may be
    // a second late with a request; the lower bounds are the rule.
    auto deadline = start + c.first + c.every * 2 + c.every / 5 + 3s;
    while (manifestTimes().size() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    stop.request_stop();
    loop.join();
    auto t = manifestTimes();
    ASSERT_GE(t.size(), 3u);
    EXPECT_GE(t[0] - start, c.first);
    EXPECT_LT(t[0] - start, c.first + 1000ms);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_GE(t[i] - t[i - 1], c.every);
      EXPECT_LT(t[i] - t[i - 1], c.every + c.every / 10 + 1000ms);
    }
  }
}

TEST_F(UpdateLoop, StopsTheWorkerWithTenAtAPermittedMoment) {
  publish("1.4.0", "night release");
  app_.state.deviceToken = "token";
  app_.items = std::vector<Item>(1);
  app_.zone = "Europe/Moscow";
  app_.cfg.updateCheckSec = 1;
  env_.timings.firstCheckCap = 10ms;
  env_.timings.restartPoll = 50ms;
  // 14:00 in Moscow (11:00 UTC).
  std::atomic<int64_t> nowSec{tzdb::daysFromCivil(2025, 3, 1) * 86400 + 11 * 3600};
  env_.now = [&] { return TimePoint(std::chrono::seconds(nowSec.load())); };
  countQuits();
  LogCapture logs;
  std::thread loop([&] { updateLoop(app_, stop_.get_token(), env_); });
  ASSERT_TRUE(waitFor([&] { return fs::exists(fsPath(pendingJson())); }, 10s));
  std::this_thread::sleep_for(300ms);  // several tests of the restart rule: not yet
  EXPECT_EQ(quits_.load(), 0);
  nowSec += 13 * 3600 + 30 * 60;  // 03:30 the next night in Moscow
  ASSERT_TRUE(waitFor([&] { return quits_.load() > 0; }, 5s));
  loop.join();
  EXPECT_EQ(quits_.load(), 1);
  {
    std::lock_guard<std::mutex> lk(app_.mu);
    EXPECT_EQ(app_.exitCode, 10);
  }
  EXPECT_EQ(logs.lines().back(), "перезапуск для установки обновления");
  EXPECT_EQ(fetches(manifestPath()), 1u);  // no further checks once ready
}

// After a failed installation the worker does not stop for the release
// again before the time the guardian set (no exit-10 loop), then it does.
TEST_F(UpdateLoop, AHeldInstallationWaitsForItsTime) {
  publish("1.4.0", "release that could not be installed");
  app_.cfg.updateImmediately = true;
  app_.cfg.updateCheckSec = 1;
  env_.timings.firstCheckCap = 10ms;
  env_.timings.restartPoll = 50ms;
  std::atomic<int64_t> nowMs{1'700'000'000'000};
  env_.now = [&] { return TimePoint(std::chrono::milliseconds(nowMs.load())); };
  fs::create_directories(fsPath(joinPath(data_.str(), "update")));
  writeText(retryPath(data_.str()), json::encodeCompact(retryInfo{"1.4.0", 1, nowMs.load() + 3600000}));
  countQuits();
  LogCapture logs;
  std::thread loop([&] { updateLoop(app_, stop_.get_token(), env_); });
  ASSERT_TRUE(waitFor([&] { return fs::exists(fsPath(pendingJson())); }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(quits_.load(), 0);
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "установка версии 1.4.0 отложена после неудачной попытки"), 1);
  nowMs += 3600000;
  ASSERT_TRUE(waitFor([&] { return quits_.load() > 0; }, 5s));
  loop.join();
}

}  // namespace
}  // namespace kp
