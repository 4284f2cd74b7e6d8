// The worker as a real process: port handling, the stop paths, the protected
// token and the cache served over its loopback port.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "entry/entry.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "testing/http_client.h"
#include "testing/testutil.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using testing::httpRequest;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Runs the player in the background; result() waits for its end.
class PlayerProcess {
 public:
  PlayerProcess(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
    os::RunOptions o;
    o.env = std::move(env);
    o.timeout = std::chrono::seconds(60);
    future_ = std::async(std::launch::async, [args = std::move(args), o] {
      auto r = os::runCaptured(testing::playerExe(), args, o);
      return r.ok() ? *r : os::RunResult{};
    });
  }
  os::RunResult result() { return future_.get(); }
  bool running() { return future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

 private:
  std::future<os::RunResult> future_;
};

class WorkerProcess : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", keys_.str()}, {"DISPLAY", std::nullopt}};
  }
  std::vector<std::string> args(uint16_t port) const {
    return {"-worker", "-no-browser", "-data-dir", data_.str(), "-port", std::to_string(port)};
  }
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::string text = readText(data_.file("player.log"));
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      if (nl - pos > 20) out.push_back(text.substr(pos + 20, nl - pos - 20));
      pos = nl + 1;
    }
    return out;
  }
  TempDir data_;
  TempDir keys_;
};

TEST_F(WorkerProcess, ServesQuitsAndProtectsTheToken) {
  writeText(data_.file("state.json"),
            R"({"server":"http://127.0.0.1:9","device_id":"x-1","pairing_code":"123456",)"
            R"("location_code":"L1","device_token":"plain-token-77"})");
  std::string clip(1000, '\0');
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>(i % 251);
  writeText(joinPath(data_.file("videos"), "1_ab.mp4"), clip);
  uint16_t port = testing::freePort();
  PlayerProcess p(args(port), env());
  ASSERT_TRUE(testing::waitForPing(port, std::chrono::seconds(30)));

  auto ping = httpRequest(port, "POST", "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "kovalendra-player 1.3.0");
  auto range = httpRequest(port, "GET", "/media/1_ab.mp4", "", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, clip.substr(100, 100));

  // The token is at rest only in protected form.
  std::string state = readText(data_.file("state.json"));
  EXPECT_EQ(state.find("plain-token-77"), std::string::npos) << state;
  Result<json::Value> parsed = json::parse(state);
  ASSERT_TRUE(parsed);
  json::Value& v = *parsed;
  auto blob = base64Decode(v["device_token"].get<std::string>());
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(os::looksProtected(*blob));

  auto quit = httpRequest(port, "POST", "/quit", "", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  EXPECT_EQ(quit.status, 204);
  os::RunResult r = p.result();
  EXPECT_EQ(r.exitCode, 0);
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "показ остановлен (код 0)");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "выход по команде с экрана"), lines.end());
}

TEST_F(WorkerProcess, TakenPortEndsWithThreeAndTouchesNothing) {
  uint16_t port = testing::freePort();
  PlayerProcess first(args(port), env());
  ASSERT_TRUE(testing::waitForPing(port, std::chrono::seconds(30)));
  std::string state = readText(data_.file("state.json"));
  auto t0 = fs::last_write_time(fsPath(data_.file("state.json")));
  // A large log: the worker appends and never rotates it.
  std::string big(kLogRotateBytes + 10, 'x');
  writeText(data_.file("player.log"), big + "\n");

  os::RunOptions o;
  o.env = env();
  auto second = os::runCaptured(testing::playerExe(), args(port), o);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exitCode, 3);
  EXPECT_EQ(readText(data_.file("state.json")), state);
  EXPECT_EQ(fs::last_write_time(fsPath(data_.file("state.json"))), t0);
  EXPECT_FALSE(fs::exists(fsPath(data_.file("player.log.old"))));
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("порт " + std::to_string(port) + " занят — плеер уже запущен, выходим (", 0), 0u)
      << lines.back();

  // Out of range ports cannot be bound either.
  auto far2 = os::runCaptured(testing::playerExe(),
                              {"-worker", "-no-browser", "-data-dir", data_.str(), "-port", "70000"}, o);
  ASSERT_TRUE(far2.ok());
  EXPECT_EQ(far2->exitCode, 3);
  EXPECT_EQ(logLines().back().rfind("порт 70000 занят — плеер уже запущен, выходим (", 0), 0u);

  EXPECT_EQ(httpRequest(port, "POST", "/quit").status, 204);
  EXPECT_EQ(first.result().exitCode, 0);
}

}  // namespace
}  // namespace kp
