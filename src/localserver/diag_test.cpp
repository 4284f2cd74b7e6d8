/*
 * Checks the diagnostic page mainly through real HTTP requests to a server on a loopback port. The
 * fixture starts serve() in a thread over an App whose data lives in a temporary folder; a test
 * prepares files and state, fetches the document and compares the parsed JSON. The DiagLog tests
 * need no server and call lastLines and handleDiag directly.
 */
#include "localserver/diag.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "base/fs.h"
#include "base/json.h"
#include "localserver/server.h"
#include "testing/http_client.h"
#include "testing/testutil.h"

namespace kp {
namespace {

using testing::TempDir;

constexpr const char* kToken = "tok-9f8e7d6c5b4a";

class Diag : public ::testing::Test {
 protected:
  // The listener must be stored before the thread starts, because the thread dereferences it at
  // once. If listening fails, ASSERT leaves it null, which TearDown allows for.
  void SetUp() override {
    app.dataDir = dir.str();
    std::filesystem::create_directories(fsPath(app.videosDir()));
    auto l = localserver::listenLoopbackAnyPort();
    ASSERT_TRUE(l.ok()) << l.error().message;
    listener = std::move(*l);
    server = std::thread([this] { serve(app, *listener); });
  }
  void TearDown() override {
    // Closing comes before join, which waits for serve() to return.
    if (listener) listener->close();
    if (server.joinable()) server.join();
  }
  // The headers argument lets a test send a Host of its own choosing.
  testing::HttpReply get(const std::string& target,
                         const std::map<std::string, std::string>& headers = {}) {
    return testing::httpRequest(listener->port(), "GET", target, {}, headers);
  }

  TempDir dir;
  App app;
  std::unique_ptr<Listener> listener;
  std::thread server;
};

TEST_F(Diag, DocumentShowsTheWorkerWithoutItsToken) {
  testing::writeText(joinPath(app.videosDir(), "1_a.mp4"), "12345");
  testing::writeText(joinPath(app.videosDir(), "2_b.mp4"), "123");
  testing::writeText(joinPath(app.videosDir(), "3_c.mp4.part"), "1");
  // Log lines are outside input: markup, a stray token, broken UTF-8.
  std::string log;
  // 300 numbered lines plus the one below make 301. The last 200 therefore start at number 101,
  // which the check on lines[0] relies on.
  for (int i = 0; i < 300; ++i) log += "2026/03/05 09:00:00 строка " + std::to_string(i) + "\n";
  log += std::string("2026/03/05 09:00:01 <script>alert(1)</script> ") + kToken + " \xff\n";
  testing::writeText(joinPath(app.dataDir, "player.log"), log);
  {
    // The server thread is already running and shares this state, hence the lock.
    std::lock_guard<std::mutex> lk(app.mu);
    app.state = State{"https://player.example.com", "linux-box-1", "123456", "SHOP-17", kToken};
    // Just 1_a.mp4 is named as a local file, so 2_b.mp4 must come out as not in the playlist.
    app.items = std::vector<Item>{{1, "a.mp4", "A", "", 0, "", "", "1_a.mp4"}};
    app.lastError = "нет связи с сервером: <x>";
  }
  app.activity.noteReport(Clock::now(), "отправлен");
  app.activity.noteGuard(Clock::now(), "мало места на диске");

  auto r = get("/diag.json");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
  // The log line and lastError both contain "<", so its absence shows that the output is escaped;
  // parsing below brings the character back.
  EXPECT_EQ(r.body.find('<'), std::string::npos);
  EXPECT_EQ(app.beatInfo().first, MonoTime{}) << "the page is not the player's heartbeat";

  json::Value d = json::Value::parse(r.body);
  EXPECT_EQ(d["binding"]["location_code"], "SHOP-17");
  EXPECT_EQ(d["binding"]["paired"], true);
  EXPECT_EQ(d["data"]["dir"], app.dataDir);
  EXPECT_GT(d["data"]["free_bytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(d["sync"]["error"], "нет связи с сервером: <x>");
  EXPECT_EQ(d["report"]["result"], "отправлен");
  // No update check was noted, so the section has no time although it still exists.
  EXPECT_FALSE(d["update"].contains("at"));
  ASSERT_EQ(d["guards"].size(), 1u);
  EXPECT_EQ(d["guards"][0]["text"], "мало места на диске");

  const json::Value& files = d["cache"]["list"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].dump(), R"({"name":"1_a.mp4","size":5,"in_playlist":true,"partial":false})");
  EXPECT_EQ(files[1]["in_playlist"], false);
  EXPECT_EQ(files[2]["partial"], true);
  // 5 + 3 + 1 bytes: the partial file counts too.
  EXPECT_EQ(d["cache"]["total_bytes"], 9);

  const json::Value& lines = d["log"]["lines"];
  ASSERT_EQ(lines.size(), kDiagLogLines);
  EXPECT_EQ(lines[0], "2026/03/05 09:00:00 строка 101");
  // The token has become three bullets, and the stray byte \xff the replacement character U+FFFD.
  EXPECT_EQ(lines[kDiagLogLines - 1],
            "2026/03/05 09:00:01 <script>alert(1)</script> ••• \xEF\xBF\xBD");
}

// A log that is not there yet is said in words of its own; a log that cannot
// be read shows why.
TEST_F(Diag, TheLogPartTellsAMissingLogFromAnUnreadableOne) {
  auto logPart = [&] {
    auto r = get("/diag.json");
    EXPECT_EQ(r.status, 200) << r.error;
    return json::Value::parse(r.body)["log"];
  };
  json::Value missing = logPart();
  EXPECT_EQ(missing["error"], "журнала ещё нет");
  EXPECT_TRUE(missing["lines"].empty());

  // A folder in place of the log makes opening fail for a reason other than NotFound. Had it
  // opened, the error would be empty.
  std::filesystem::create_directories(fsPath(joinPath(app.dataDir, "player.log")));
  json::Value folder = logPart();
  EXPECT_NE(folder["error"], "журнала ещё нет");
  EXPECT_NE(folder["error"], "");
  EXPECT_TRUE(folder["lines"].empty());
}

TEST_F(Diag, PageIsServedAndBothRoutesCheckTheHost) {
  auto page = get("/diag");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("/diag.json"), std::string::npos);
  for (const char* target : {"/diag", "/diag.json"}) {
    // The port is right and the host name foreign, so the refusal must come from the name.
    auto r = get(target, {{"Host", "rebind.example:" + std::to_string(listener->port())}});
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "forbidden\n");
  }
}

// A trailing line feed ends a line and does not start another: "\n\n" is two empty lines, not
// three. A tail without a line break is all cut line and gives nothing.
TEST(DiagLog, LastLinesOfATail) {
  struct Case {
    std::string text;
    bool fromStart;
    size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\nc\n", true, 2, {"b", "c"}},
      {"a\nb\nc", true, 5, {"a", "b", "c"}},      // no final line break
      {"rtial\nb\r\nc\n", false, 5, {"b", "c"}},  // the cut first line goes
      {"no line break at all", false, 5, {}},
      {"", true, 5, {}},
      {"\n\n", true, 5, {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLines(c.text, c.fromStart, c.max), c.want) << c.text;
}

TEST(DiagLog, ReadsOnlyTheEndOfALargeLog) {
  TempDir dir;
  App app;
  app.dataDir = dir.str();
  // Past the byte bound: the first lines are never read.
  std::string log(kDiagLogBytes, 'x');
  log += "\nпоследняя\n";
  testing::writeText(joinPath(app.dataDir, "player.log"), "первая\n" + log);
  json::Value d = json::Value::parse(handleDiag(app));
  const json::Value& lines = d["log"]["lines"];
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "последняя");
}

}  // namespace
}  // namespace kp
