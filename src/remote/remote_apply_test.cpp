#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "app/app.h"
#include "platform/log.h"
#include "remote/remote_config.h"
#include "testing/testutil.h"
#include "testing/log_capture.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using testing::LogCapture;

TEST(RemoteApply, ChangesWritesAndClockOffset) {
  TempDir dir;
  App a;
  a.dataDir = dir.str();
  const std::string file = a.remotePath();
  LogCapture logs;

  // First settings: published, written in the file form, rev raised.
  EXPECT_TRUE(setRemote(a, R"({"volume":50,"mute_from":"22:00","mute_to":"07:00"})", 0));
  EXPECT_EQ(a.rev, 1);
  ASSERT_NE(a.remote, nullptr);
  EXPECT_EQ(a.remote->volume(), 50);
  EXPECT_EQ(testing::readText(file), json::encodeIndented(*a.remote));
  EXPECT_EQ(a.clockOffset, 0ns);  // no server time: offset untouched

  // The same settings again, written differently: nothing written, rev kept,
  // the record not replaced, but the clock offset refreshed.
  testing::writeText(file, "marker");
  auto before = a.remote;
  EXPECT_FALSE(
      setRemote(a, R"({ "mute_to":"07:00", "mute_from":"22:00", "volume":50 })", nowMs() + 60000));
  EXPECT_EQ(a.rev, 1);
  EXPECT_EQ(a.remote, before);
  EXPECT_EQ(testing::readText(file), "marker");
  EXPECT_GE(a.clockOffset, 59s);
  EXPECT_LE(a.clockOffset, 60s);
  // ...and the point's minute runs one minute ahead of this computer's.
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(pointNow(now, a.clockOffset, "UTC"), pointNow(now + a.clockOffset, 0s, "UTC"));
  EXPECT_NE(pointNow(now, a.clockOffset, "UTC"), pointNow(now, 0s, "UTC"));

  // Server time 0 leaves the offset as it was.
  auto offset = a.clockOffset;
  EXPECT_FALSE(setRemote(a, R"({"volume":50,"mute_from":"22:00","mute_to":"07:00"})", 0));
  EXPECT_EQ(a.clockOffset, offset);

  // A fractional volume makes the whole text unusable: the settings go, the
  // file is deleted, rev is raised.
  EXPECT_TRUE(setRemote(a, R"({"volume":50.5,"mute":true})", nowMs() - 5000));
  EXPECT_EQ(a.remote, nullptr);
  EXPECT_EQ(a.rev, 2);
  EXPECT_FALSE(std::filesystem::exists(fsPath(file)));
  EXPECT_LE(a.clockOffset, -4s);

  // A server time from far away (the largest integer, or microseconds sent
  // as milliseconds) is believed only up to a hundred years.
  for (int64_t serverMs :
       {std::numeric_limits<int64_t>::max(), int64_t{10'000'000'000'000}, nowMs() * 1000}) {
    setRemote(a, "", serverMs);
    EXPECT_EQ(a.clockOffset, kMaxClockOffset) << serverMs;
    for (const char* zone : {"UTC", "Asia/Yekaterinburg", ""}) {
      PointTime pt = pointNow(std::chrono::system_clock::now(), a.clockOffset, zone);
      EXPECT_TRUE(pt.minute >= 0 && pt.minute < 1440 && pt.weekday >= 0 && pt.weekday < 7) << zone;
    }
  }
  EXPECT_EQ(clockOffsetFrom(1, std::numeric_limits<int64_t>::min()), kMaxClockOffset);
  EXPECT_EQ(clockOffsetFrom(std::numeric_limits<int64_t>::min(), 1), -kMaxClockOffset);
  EXPECT_EQ(clockOffsetFrom(1000, 250), 750ms);

  // No settings, then none again in the other spellings: no change.
  for (const char* raw : {"", "null", "{\"mute\":\"yes\"}"}) {
    EXPECT_FALSE(setRemote(a, raw, 0)) << raw;
    EXPECT_EQ(a.rev, 2) << raw;
  }
  EXPECT_TRUE(logs.lines().empty());  // logging is the caller's business

  logRemote(a);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("настройки из кабинета: нет (показ на весь экран)"),
            std::string::npos);
}

TEST(RemoteApply, AreaDroppedAloneAndLogged) {
  TempDir dir;
  App a;
  a.dataDir = dir.str();
  EXPECT_TRUE(
      setRemote(a, R"({"volume":70,"area":{"x":0,"y":0,"w":1920,"h":1080,"monitor":17}})", 0));
  ASSERT_NE(a.remote, nullptr);
  EXPECT_FALSE(a.remote->area);
  EXPECT_EQ(a.remote->volume(), 70);
  LogCapture logs;
  logRemote(a);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(
      logs.lines()[0].find("громкость 70, без звука false, чёрный вне часов false, на весь экран"),
      std::string::npos)
      << logs.lines()[0];
}

TEST(RemoteApply, LoadAtStart) {
  TempDir dir;
  LogCapture logs;
  {
    App a;
    a.dataDir = dir.str();
    ASSERT_TRUE(setRemote(a, R"({"v":7,"zone":"Asia/Yekaterinburg","black_outside":true})", 0));
  }
  App b;
  b.dataDir = dir.str();
  loadRemote(b);
  ASSERT_NE(b.remote, nullptr);
  EXPECT_EQ(b.remote->v, 7);
  EXPECT_EQ(b.remote->zone, "Asia/Yekaterinburg");
  EXPECT_TRUE(b.remote->blackOutside);
  EXPECT_EQ(b.rev, 0);
  // The loaded settings compare equal to the same text from the backend.
  EXPECT_FALSE(setRemote(b, R"({"v":7,"zone":"Asia/Yekaterinburg","black_outside":true})", 0));

  // The stored area is taken as it is.
  testing::writeText(dir.file("remote.json"), R"({"area":{"x":0,"y":0,"w":15,"h":10}})");
  App c;
  c.dataDir = dir.str();
  loadRemote(c);
  ASSERT_NE(c.remote, nullptr);
  EXPECT_TRUE(c.remote->area);

  // Missing or damaged: no settings.
  for (const char* text : {"{\"volume\":", "{\"volume\":\"loud\"}", "null", ""}) {
    testing::writeText(dir.file("remote.json"), text);
    App d;
    d.dataDir = dir.str();
    loadRemote(d);
    EXPECT_EQ(d.remote, nullptr) << text;
  }
  std::filesystem::remove(dir.path() / "remote.json");
  App e;
  e.dataDir = dir.str();
  loadRemote(e);
  EXPECT_EQ(e.remote, nullptr);
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace kp
