#include "backend/sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "app/app.h"
#include "backend/cache_check.h"
#include "base/json.h"
#include "platform/files.h"
#include "remote/remote_config.h"
#include "testing/backend_fixture.h"

namespace kp {

void setReplaceFileHookForTest(std::function<Status(const std::string&, const std::string&)> h);

namespace {

using namespace std::chrono_literals;
using testing::BackendTest;
using testing::bytesOf;
using testing::eventually;
using testing::md5Of;
using testing::readText;
using testing::Reply;
using testing::sha256Of;
using testing::writeText;

// A playlist video served by the fake backend at /m/<id>.mp4.
struct Clip {
  int64_t id;
  int64_t order;
  std::string data;
  std::string hash;  // "" when the backend announces none
  std::string label;
};

class Sync : public BackendTest {
 protected:
  // Serves the clips and sets the playlist reply (extra: more members).
  void serve(const std::vector<Clip>& clips, const std::string& extra = "") {
    std::string videos;
    for (const Clip& c : clips) {
      be.putFile(fmt::format("/m/{}.mp4", c.id), c.data);
      if (!videos.empty()) videos += ",";
      videos += fmt::format(
          R"({{"id":{},"filename":"clip{}.mp4","label":"{}","file_hash":"{}","order_index":{},)"
          R"("time_start":"","time_end":"","url":"/m/{}.mp4"}})",
          c.id, c.id, c.label, c.hash, c.order, c.id);
    }
    be.setPlaylist("LOC1", "{\"videos\":[" + videos + "]" + extra + "}");
  }
  static std::vector<Clip> clips(int n) {
    std::vector<Clip> out;
    for (int i = 1; i <= n; ++i) {
      std::string data = bytesOf(3000 + static_cast<size_t>(i), static_cast<unsigned>(i));
      out.push_back({i, i, data, sha256Of(data), fmt::format("Ролик {}", i)});
    }
    return out;
  }
  static std::string nameOf(const Clip& c) { return localName(c.id, c.hash, fmt::format("clip{}.mp4", c.id)); }
  std::vector<int64_t> itemIds() {
    std::vector<int64_t> out;
    for (const Item& it : items()) out.push_back(it.id);
    return out;
  }
  SyncOutcome pass() { return syncOnce({}, *app, memory, syncEnv()); }
  SyncMemory memory;
};

TEST_F(Sync, APassDownloadsPublishesAndCleansUp) {
  bind();
  auto cs = clips(3);
  cs[2].order = 1;  // same order as clip 1: the lower id first
  serve(cs, R"(,"timezone":"Asia/Yekaterinburg","server_time_ms":0,"config":{"volume":40})");
  writeText(video("99_old.mp4"), "stale");
  writeText(video("99_old.mp4.part"), "stale");
  SyncOutcome o = pass();
  EXPECT_TRUE(o.succeeded);
  EXPECT_FALSE(o.rejected);
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 3, 2}));
  for (const Clip& c : cs) EXPECT_EQ(readText(video(nameOf(c))), c.data);
  EXPECT_FALSE(exists(video("99_old.mp4")));
  EXPECT_FALSE(exists(video("99_old.mp4.part")));
  EXPECT_EQ(logs.count("скачан: "), 3);
  {
    std::lock_guard<std::mutex> lk(app->mu);
    EXPECT_EQ(app->zone, "Asia/Yekaterinburg");
    ASSERT_TRUE(app->remote);
    EXPECT_EQ(app->remote->volume(), 40);
    EXPECT_TRUE(app->online);
    EXPECT_EQ(app->lastError, "");
    EXPECT_EQ(app->progress, "");
    EXPECT_NE(app->lastSync, TimePoint{});
  }
  EXPECT_TRUE(app->reportWake.pending());
  // The token went with the playlist request and the media of the server.
  for (const auto& r : be.requests()) EXPECT_EQ(r.header("X-Api-Key").value_or(""), "tok-1") << r.target;

  // A present file is not downloaded again; an empty one is.
  be.clearRequests();
  writeText(video(nameOf(cs[0])), "");
  EXPECT_TRUE(pass().succeeded);
  EXPECT_EQ(be.requestsTo("/m/").size(), 1u);
  EXPECT_EQ(be.requestsTo("/m/").at(0).path, "/m/1.mp4");

  // An empty timezone keeps the zone; a missing config clears the settings.
  serve(cs);
  EXPECT_TRUE(pass().succeeded);
  std::lock_guard<std::mutex> lk(app->mu);
  EXPECT_EQ(app->zone, "Asia/Yekaterinburg");
  EXPECT_FALSE(app->remote);
}

TEST_F(Sync, AnEmptyListEmptiesTheCacheButAMissingListChangesNothing) {
  bind();
  auto cs = clips(2);
  serve(cs);
  ASSERT_TRUE(pass().succeeded);
  ASSERT_EQ(items().size(), 2u);
  for (const char* body : {"{}", R"({"videos":null})", R"({"videos":"many"})", R"({"videos":[{"id":"x"}]})"}) {
    be.setPlaylist("LOC1", body);
    SyncOutcome o = pass();
    EXPECT_FALSE(o.succeeded) << body;
    EXPECT_TRUE(lastError().rfind("непонятный ответ сервера: ", 0) == 0) << lastError();
    EXPECT_EQ(items().size(), 2u) << body;
    EXPECT_TRUE(exists(video(nameOf(cs[0]))));
  }
  be.setPlaylist("LOC1", R"({"videos":[]})");
  EXPECT_TRUE(pass().succeeded);
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(std::filesystem::is_empty(fsPath(videos())));
  EXPECT_EQ(readText(dir_.file("playlist.json")), "[]");
}

TEST_F(Sync, RefusalsAndServerErrorsShowTheirTexts) {
  bind();
  struct Case {
    Reply reply;
    bool rejected;
    bool online;
    std::string text;
  } cases[] = {
      {Reply::text(401, ""), true, true, "Сервер не принял привязку (код 401)"},
      {Reply::text(403, ""), true, true, "Сервер не принял привязку (код 403)"},
      {Reply::text(404, ""), true, true, "Сервер не принял привязку (код 404)"},
      {Reply::text(502, "bad gateway"), false, true, "Сервер ответил ошибкой 502"},
      {[] {
         Reply r;
         r.dropConnection = true;
         return r;
       }(),
       false, false, "Нет связи с сервером"},
  };
  for (auto& c : cases) {
    be.clearHandlers();
    be.on("GET", "/api/playlist/LOC1", [&](const auto&) { return c.reply; });
    SyncOutcome o = pass();
    EXPECT_FALSE(o.succeeded);
    EXPECT_EQ(o.rejected, c.rejected) << c.text;
    EXPECT_EQ(lastError(), c.text);
    EXPECT_EQ(online(), c.online) << c.text;
  }
  be.clearHandlers();
  EXPECT_TRUE(pass().succeeded);
  EXPECT_EQ(logs.count("связь с сервером восстановлена"), 1);
}

TEST_F(Sync, ANetworkCutStopsThePassAndKeepsThePartialFile) {
  bind();
  auto cs = clips(5);
  serve(cs);
  be.on("GET", "/m/2.mp4", [&](const auto&) {
    Reply r = Reply::text(200, cs[1].data);
    r.cutAfter = 1000;
    return r;
  });
  SyncOutcome o = pass();
  EXPECT_FALSE(o.succeeded);
  EXPECT_FALSE(o.rejected);
  EXPECT_EQ(itemIds(), std::vector<int64_t>{1});
  EXPECT_EQ(readText(video(nameOf(cs[1]) + ".part")), cs[1].data.substr(0, 1000));
  EXPECT_EQ(be.requestsTo("/m/3.mp4").size() + be.requestsTo("/m/4.mp4").size() +
                be.requestsTo("/m/5.mp4").size(),
            0u);
  EXPECT_EQ(lastError(), "Связь оборвалась при загрузке ролика «Ролик 2» — докачаю при следующей попытке");
  EXPECT_FALSE(online());

  // The next pass resumes where the cut left off.
  be.clearHandlers();
  be.clearRequests();
  EXPECT_TRUE(pass().succeeded);
  EXPECT_EQ(*be.requestsTo("/m/2.mp4").at(0).header("Range"), "bytes=1000-");
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(lastError(), "");
  EXPECT_TRUE(online());
}

TEST_F(Sync, AChecksumErrorTwiceShowsTheMessageAndTheRestStillLoads) {
  bind();
  auto cs = clips(5);
  cs[1].hash = std::string(64, 'e');
  serve(cs);
  // Each attempt brings other bytes, none of them the announced ones.
  int attempt = 0;
  be.on("GET", "/m/2.mp4", [&](const auto&) { return Reply::text(200, bytesOf(3000, 100 + attempt++)); });
  SyncOutcome o = pass();
  EXPECT_FALSE(o.succeeded);
  EXPECT_EQ(be.requestsTo("/m/2.mp4").size(), 2u);
  EXPECT_EQ(lastError(), "Не удалось скачать ролик «Ролик 2»: контрольная сумма не совпала");
  EXPECT_TRUE(online());
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 3, 4, 5}));
}

TEST_F(Sync, AStableButDifferentDigestIsAcceptedOnASecondIdenticalDownload) {
  bind();
  auto cs = clips(1);
  cs[0].hash = std::string(40, 'a');
  serve(cs);
  // The first attempt gets other bytes than the second: refused; the next
  // pass sees the same bytes as the last attempt and accepts them.
  int n = 0;
  be.on("GET", "/m/1.mp4", [&](const auto&) { return Reply::text(200, n++ == 0 ? "first" : cs[0].data); });
  EXPECT_FALSE(pass().succeeded);
  EXPECT_TRUE(pass().succeeded);
  EXPECT_EQ(readText(video(nameOf(cs[0]))), cs[0].data);
  EXPECT_EQ(logs.count("сумма отличается от серверной, но файл стабилен — принимаем"), 1);
}

TEST_F(Sync, ALinkThatCannotBeAskedIsThatItemsErrorAndThePassGoesOn) {
  bind();
  auto cs = clips(3);
  serve(cs);
  for (const char* link :
       {"m/50%.mp4", "file:///etc/passwd", "ftp://192.0.2.1/x.mp4", "http://[::1"}) {
    SCOPED_TRACE(link);
    std::filesystem::remove_all(fsPath(videos()));
    std::filesystem::create_directories(fsPath(videos()));
    be.clearRequests();
    logs.clear();
    noLink(*app, "an earlier outage");
    std::string videos;
    for (const Clip& c : cs)
      videos += fmt::format(R"({}{{"id":{},"filename":"clip{}.mp4","label":"{}","file_hash":"{}",)"
                            R"("order_index":{},"url":"{}"}})",
                            videos.empty() ? "" : ",", c.id, c.id, c.label, c.hash, c.order,
                            c.id == 2 ? link : fmt::format("/m/{}.mp4", c.id));
    be.setPlaylist("LOC1", "{\"videos\":[" + videos + "]}");
    SyncOutcome o = pass();
    EXPECT_FALSE(o.succeeded);
    EXPECT_FALSE(o.rejected);
    EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(lastError().rfind("Не удалось скачать ролик «Ролик 2»: негодная ссылка на файл: ", 0),
              0u)
        << lastError();
    // The server answered the playlist: this is no outage.
    EXPECT_TRUE(online());
    EXPECT_EQ(logs.count("Связь оборвалась"), 0);
    EXPECT_EQ(be.requestsTo("/m/").size(), 2u);
  }
}

TEST_F(Sync, TheTokenGoesOnlyToTheServersOrigin) {
  bind();
  testing::FakeBackend cdn;
  cdn.putFile("/c.mp4", "cdn bytes");
  be.on("GET", "/m/away.mp4", [&](const auto&) {
    Reply r = Reply::text(302, "");
    r.headers.push_back({"Location", cdn.url() + "/c.mp4"});
    return r;
  });
  be.setPlaylist("LOC1", R"({"videos":[)"
                         R"({"id":1,"filename":"a.mp4","url":")" + cdn.url() + R"(/c.mp4"},)"
                         R"({"id":2,"filename":"b.mp4","url":"/m/away.mp4"}]})");
  ASSERT_TRUE(pass().succeeded) << lastError();
  ASSERT_EQ(cdn.requests().size(), 2u);
  for (const auto& r : cdn.requests()) EXPECT_FALSE(r.header("X-Api-Key").has_value());
  EXPECT_EQ(*be.requestsTo("/m/away.mp4").at(0).header("X-Api-Key"), "tok-1");
}

TEST_F(Sync, NamesFromThePlaylistCannotLeaveTheCache) {
  bind();
  be.putFile("/m/x.mp4", "payload");
  be.setPlaylist("LOC1", R"({"videos":[{"id":5,"filename":"../../../evil.sh","file_hash":"../..",)"
                         R"("url":"/m/x.mp4"}]})");
  ASSERT_TRUE(pass().succeeded);
  EXPECT_EQ(readText(video("5_nohash.sh")), "payload");
  EXPECT_FALSE(exists(dir_.file("evil.sh")));
  EXPECT_EQ(items().at(0).local, "5_nohash.sh");
}

TEST_F(Sync, TheProgressLabelCountsEveryItem) {
  bind();
  auto cs = clips(10);
  serve(cs);
  for (const Clip& c : cs)
    if (c.id != 7) writeText(video(nameOf(c)), c.data);
  be.on("GET", "/m/7.mp4", [&](const auto&) {
    Reply r = Reply::text(200, cs[6].data);
    r.stallAt = 100;
    r.stallFor = 1s;
    return r;
  });
  timings.download.stall = 5s;
  std::thread th([&] { (void)pass(); });
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lk(app->mu);
    seen = app->progress;
    return !seen.empty();
  }));
  th.join();
  EXPECT_EQ(seen, "Загрузка 7 из 10: Ролик 7 — 3%");
}

// Files that left the playlist are removed before the downloads, so a
// stopped pass has removed them too; it leaves lastSync as it was.
TEST_F(Sync, StoppingDuringADownloadEndsThePassWithoutASyncTime) {
  bind();
  auto cs = clips(2);
  serve(cs);
  writeText(video("99_old.mp4"), "stale");
  be.on("GET", "/m/1.mp4", [&](const auto&) {
    Reply r = Reply::text(200, cs[0].data);
    r.stallAt = 10;
    r.stallFor = 20s;
    return r;
  });
  std::stop_source src;
  // Stopped as soon as data arrives, well before the stall timer's 300 ms.
  std::thread stopper([&] {
    eventually([&] { return exists(video(nameOf(cs[0]) + ".part")); });
    src.request_stop();
  });
  SyncOutcome o = syncOnce(src.get_token(), *app, memory, syncEnv());
  stopper.join();
  EXPECT_FALSE(o.succeeded);
  EXPECT_FALSE(o.rejected);
  EXPECT_FALSE(exists(video("99_old.mp4")));
  EXPECT_TRUE(exists(video(nameOf(cs[0]) + ".part")));
  std::lock_guard<std::mutex> lk(app->mu);
  EXPECT_EQ(app->lastSync, TimePoint{});
}

TEST_F(Sync, RepliesBeyondTheLimitsAreUndecodableAndChangeNothing) {
  bind();
  auto cs = clips(2);
  serve(cs, R"(,"config":{"volume":40})");
  ASSERT_TRUE(pass().succeeded);
  auto videos = [](size_t n) {
    std::string v;
    for (size_t i = 1; i <= n; ++i)
      v += fmt::format(R"({}{{"id":{},"url":"/m/{}.mp4"}})", i > 1 ? "," : "", i, i);
    return "[" + v + "]";
  };
  struct Case {
    std::string reply;
    std::string reason;
  } cases[] = {
      // 100,000 levels of settings once overflowed the stack of the copy.
      {R"({"videos":[],"config":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "вложенность глубже 64 уровней"},
      {R"({"videos":)" + videos(kMaxPlaylistItems + 1) + "}",
       fmt::format("больше {} элементов в одном списке", kMaxPlaylistItems)},
  };
  for (const auto& c : cases) {
    be.setPlaylist("LOC1", c.reply);
    EXPECT_FALSE(pass().succeeded);
    EXPECT_EQ(lastError(), "непонятный ответ сервера: " + c.reason);
    EXPECT_EQ(items().size(), 2u);
    std::lock_guard<std::mutex> lk(app->mu);
    ASSERT_TRUE(app->remote);
    EXPECT_EQ(app->remote->volume(), 40);
  }
  // A list of exactly the largest size still decodes.
  PlaylistResponse full;
  EXPECT_TRUE(json::decode(R"({"videos":)" + videos(kMaxPlaylistItems) + "}", full).ok());
  EXPECT_EQ(full.videos->size(), kMaxPlaylistItems);
}

// Every write of the App's documents, by file name, and whether the App's
// lock was free while it was made.
struct WriteWatch {
  explicit WriteWatch(App& app) {
    setReplaceFileHookForTest([this, &app](const std::string& from, const std::string& to) {
      bool free = std::async(std::launch::async, [&app] {
                    std::unique_lock<std::mutex> lk(app.mu, std::try_to_lock);
                    return lk.owns_lock();
                  }).get();
      std::lock_guard<std::mutex> lk(mu);
      std::string name = pathUtf8(fsPath(to).filename());
      ++writes[name];
      if (!free) underLock.push_back(name);
      return os::replaceFile(from, to);
    });
  }
  ~WriteWatch() { setReplaceFileHookForTest(nullptr); }
  std::mutex mu;
  std::map<std::string, int> writes;
  std::vector<std::string> underLock;
};

TEST_F(Sync, DocumentsAreWrittenOutsideTheLockAndTheListSeldom) {
  {
    std::lock_guard<std::mutex> lk(app->mu);
    app->state.server = be.url();
  }
  be.claim(app->snapshot().pairingCode, "LOC1", "tok-1");
  auto cs = clips(64);
  serve(cs, R"(,"config":{"volume":40})");
  WriteWatch watch(*app);
  RegistrationTime registered;
  pairStep({}, *app, registered, timings);
  ASSERT_EQ(app->snapshot().deviceToken, "tok-1");
  ASSERT_TRUE(pass().succeeded);
  ASSERT_EQ(items().size(), 64u);

  std::lock_guard<std::mutex> lk(watch.mu);
  EXPECT_EQ(watch.underLock, std::vector<std::string>{});
  EXPECT_EQ(watch.writes["state.json"], 1);
  EXPECT_EQ(watch.writes["remote.json"], 1);
  // Not once per file: a sixteenth of the list at a time.
  EXPECT_GE(watch.writes["playlist.json"], 1);
  EXPECT_LE(watch.writes["playlist.json"], 17);
  SavedItemList saved;
  EXPECT_TRUE(json::decode(readText(dir_.file("playlist.json")), saved).ok());
  ASSERT_TRUE(saved && saved->size() == 64u);
  EXPECT_EQ(saved->back().localSize, static_cast<int64_t>(cs.back().data.size()));
  EXPECT_EQ(saved->back().localDigest, cs.back().hash);
}

TEST_F(Sync, AFailedWriteStaysUnsavedUntilItLands) {
  {
    std::lock_guard<std::mutex> lk(app->mu);
    app->state.server = be.url();
  }
  be.claim(app->snapshot().pairingCode, "LOC1", "tok-1");
  auto cs = clips(2);
  serve(cs, R"(,"config":{"volume":40})");
  setReplaceFileHookForTest([](const std::string&, const std::string&) {
    return Status(Error{"no space left on device"});
  });
  RegistrationTime registered;
  pairStep({}, *app, registered, timings);
  ASSERT_TRUE(pass().succeeded);
  ASSERT_TRUE(pass().succeeded);
  bool plain = false;
  EXPECT_EQ(decodeState(readText(dir_.file("state.json")), &plain).deviceToken, "");
  EXPECT_FALSE(exists(dir_.file("remote.json")));
  EXPECT_FALSE(exists(dir_.file("playlist.json")));
  for (const char* name : {"state.json", "playlist.json", "remote.json"})
    EXPECT_EQ(logs.count(fmt::format("запись {}: no space left on device", dir_.file(name))), 1)
        << name;

  // Space is back: the next pass writes everything, although nothing changed.
  setReplaceFileHookForTest(nullptr);
  ASSERT_TRUE(pass().succeeded);
  for (const char* name : {"state.json", "playlist.json", "remote.json"})
    EXPECT_EQ(logs.count(fmt::format("запись {}: удалась после прежней ошибки", dir_.file(name))),
              1)
        << name;
  // A restart finds the binding, the settings and the playlist.
  auto again = newApp(dir_.str(), Config{});
  EXPECT_EQ(again->snapshot().deviceToken, "tok-1");
  EXPECT_EQ(again->snapshot().locationCode, "LOC1");
  loadRemote(*again);
  std::lock_guard<std::mutex> lk(again->mu);
  EXPECT_EQ(again->items->size(), 2u);
  ASSERT_TRUE(again->remote);
  EXPECT_EQ(again->remote->volume(), 40);
}

TEST_F(Sync, ACachedFileOfAnotherSizeIsFetchedAgain) {
  bind();
  auto cs = clips(3);
  cs[2].hash = "";  // no digest announced: only the record tells
  serve(cs);
  ASSERT_TRUE(pass().succeeded);
  writeText(video(nameOf(cs[1])), cs[1].data.substr(0, 100));
  writeText(video(nameOf(cs[2])), cs[2].data + "tail");
  be.clearRequests();
  ASSERT_TRUE(pass().succeeded);
  EXPECT_EQ(be.requestsTo("/m/").size(), 2u);
  for (const Clip& c : cs) EXPECT_EQ(readText(video(nameOf(c))), c.data);
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(
      logs.count(fmt::format("повреждён в кэше: {} (размер 100 байт, а пришло {}) — скачаю заново",
                             nameOf(cs[1]), cs[1].data.size())),
      1);
  EXPECT_EQ(logs.count("повреждён в кэше: " + nameOf(cs[2])), 1);
  ASSERT_TRUE(pass().succeeded);
  EXPECT_EQ(logs.count("повреждён в кэше: "), 2);
}

TEST_F(Sync, TheLookAfterStartFindsChangedContent) {
  bind();
  auto cs = clips(3);
  cs[1].hash = md5Of(cs[1].data);
  cs[2].hash = "";
  serve(cs);
  ASSERT_TRUE(pass().succeeded);
  // The same sizes, other bytes (a disk that went bad, a hand that edited).
  for (size_t i : {0u, 2u}) writeText(video(nameOf(cs[i])), bytesOf(cs[i].data.size(), 99));
  verifyCache({}, *app);
  EXPECT_EQ(itemIds(), std::vector<int64_t>{2});
  EXPECT_FALSE(exists(video(nameOf(cs[0]))));
  for (size_t i : {0u, 2u})
    EXPECT_EQ(logs.count("повреждён в кэше: " + nameOf(cs[i]) +
                         " (содержимое изменилось) — скачаю заново"),
              1);
  EXPECT_TRUE(app->wake.pending());
  be.clearRequests();
  ASSERT_TRUE(pass().succeeded);
  EXPECT_EQ(be.requestsTo("/m/").size(), 2u);
  for (const Clip& c : cs) EXPECT_EQ(readText(video(nameOf(c))), c.data);
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 2, 3}));
  verifyCache({}, *app);
  EXPECT_EQ(logs.count("повреждён в кэше: "), 2);

  // A playlist.json of an earlier release has no digests: the first look
  // takes the files as they are, and the next one checks against that.
  std::string old;
  for (const Clip& c : cs)
    old += fmt::format(R"({}{{"id":{},"local":"{}"}})", old.empty() ? "" : ",", c.id, nameOf(c));
  writeText(dir_.file("playlist.json"), "[" + old + "]");
  app = newApp(dir_.str(), Config{});
  ASSERT_EQ(items().size(), 3u);
  verifyCache({}, *app);
  SavedItemList saved;
  EXPECT_TRUE(json::decode(readText(dir_.file("playlist.json")), saved).ok());
  ASSERT_TRUE(saved && saved->size() == 3u);
  EXPECT_EQ(saved->at(2).localDigest, sha256Of(cs[2].data));
  writeText(video(nameOf(cs[2])), bytesOf(cs[2].data.size(), 98));
  app = newApp(dir_.str(), Config{});
  verifyCache({}, *app);
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(logs.count("повреждён в кэше: "), 3);
}

// ---- pairing -----------------------------------------------------------------

class Pairing : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    std::lock_guard<std::mutex> lk(app->mu);
    app->state.server = be.url();
    code = app->state.pairingCode;
  }
  int registrations() { return static_cast<int>(be.requestsTo("/api/pairing/register").size()); }
  int statusChecks() { return static_cast<int>(be.requestsTo("/api/pairing/status/").size()); }
  std::string code;
  RegistrationTime registered;
};

TEST_F(Pairing, RegistersThenChecksThenRegistersAgain) {
  for (int i = 0; i < 5; ++i) pairStep({}, *app, registered, timings);
  EXPECT_EQ(registrations(), 1);
  EXPECT_EQ(statusChecks(), 4);
  auto reg = be.requestsTo("/api/pairing/register").at(0);
  EXPECT_EQ(reg.body, "device_id=" + app->snapshot().deviceID + "&pairing_code=" + code);
  EXPECT_FALSE(reg.header("X-Api-Key").has_value());
  EXPECT_EQ(be.requestsTo("/api/pairing/status/").at(0).path, "/api/pairing/status/" + code);
  std::this_thread::sleep_for(2100ms);  // the registration is no longer fresh
  pairStep({}, *app, registered, timings);
  EXPECT_EQ(registrations(), 2);
  EXPECT_TRUE(online());
  EXPECT_EQ(lastError(), "");
  EXPECT_FALSE(app->wake.pending());
}

TEST_F(Pairing, AClaimBindsOnceAndWakesTheSyncLoop) {
  pairStep({}, *app, registered, timings);
  std::string before = readText(dir_.file("state.json"));
  be.claim(code, "POINT-7", "device-token");
  pairStep({}, *app, registered, timings);  // a status check
  State s = app->snapshot();
  EXPECT_EQ(s.locationCode, "POINT-7");
  EXPECT_EQ(s.deviceToken, "device-token");
  EXPECT_NE(readText(dir_.file("state.json")), before);
  EXPECT_EQ(logs.count("сопряжение выполнено, точка: POINT-7"), 1);
  EXPECT_TRUE(app->wake.pending());
  (void)app->wake.wait({}, 0ms);

  // The same pair again changes nothing.
  std::string after = readText(dir_.file("state.json"));
  pairStep({}, *app, registered, timings);
  EXPECT_EQ(readText(dir_.file("state.json")), after);
  EXPECT_EQ(logs.count("сопряжение выполнено"), 1);
  EXPECT_FALSE(app->wake.pending());
}

TEST_F(Pairing, AnUnknownCodeOnAStatusCheckMeansRegisterAgain) {
  pairStep({}, *app, registered, timings);
  be.on("GET", "/api/pairing/status/" + code, [](const auto&) { return Reply::text(404, "gone"); });
  pairStep({}, *app, registered, timings);
  EXPECT_EQ(lastError(), "");
  EXPECT_TRUE(online());
  pairStep({}, *app, registered, timings);
  EXPECT_EQ(registrations(), 2);
}

TEST_F(Pairing, FailuresChangeNothingStored) {
  std::string before = readText(dir_.file("state.json"));
  struct Case {
    Reply reply;
    std::string text;
    bool online;
  } cases[] = {
      {Reply::text(503, ""), "Сервер ответил ошибкой 503 при сопряжении", true},
      {Reply::text(404, ""), "Сервер ответил ошибкой 404 при сопряжении", true},
      {Reply::json(R"({"device_token":7,"location_code":"L"})"), "Сервер ответил ошибкой 200 при сопряжении", true},
      {Reply::json("{\"device_token\":\"t\""), "Сервер ответил ошибкой 200 при сопряжении", true},
      {[] {
         Reply r;
         r.dropConnection = true;
         return r;
       }(),
       "Нет связи с сервером", false},
  };
  for (auto& c : cases) {
    be.clearHandlers();
    be.on("POST", "/api/pairing/register", [&](const auto&) { return c.reply; });
    pairStep({}, *app, registered, timings);
    EXPECT_EQ(lastError(), c.text);
    EXPECT_EQ(online(), c.online);
    EXPECT_FALSE(registered.has_value());
  }
  EXPECT_EQ(readText(dir_.file("state.json")), before);
  EXPECT_EQ(statusChecks(), 0);  // every step registered again
  int registeredSoFar = registrations();

  // A registration without a token binds nothing; status checks follow.
  be.clearHandlers();
  pairStep({}, *app, registered, timings);
  pairStep({}, *app, registered, timings);
  EXPECT_EQ(registrations(), registeredSoFar + 1);
  EXPECT_EQ(statusChecks(), 1);
  EXPECT_EQ(lastError(), "");
}

TEST_F(Pairing, ATokenWithControlCharactersIsRefused) {
  std::string before = readText(dir_.file("state.json"));
  for (const char* token : {R"(tok\r\nX-Injected: yes)", R"(tok\nX-Injected: yes)", R"(tok\u0000)",
                            R"(tok\tx)", R"(tok\u007f)"}) {
    SCOPED_TRACE(token);
    be.clearHandlers();
    be.on("POST", "/api/pairing/register", [&](const auto&) {
      return Reply::json(
          std::string(R"({"status":"paired","location_code":"LOC1","device_token":")") + token +
          "\"}");
    });
    pairStep({}, *app, registered, timings);
    State s = app->snapshot();
    EXPECT_EQ(s.deviceToken, "");
    EXPECT_EQ(s.locationCode, "");
    EXPECT_EQ(lastError(), "Сервер выдал недопустимый ключ устройства");
    EXPECT_TRUE(online());
    EXPECT_FALSE(app->wake.pending());
    registered.reset();
  }
  EXPECT_EQ(readText(dir_.file("state.json")), before);
  // One line for the run of refusals, as for every status text.
  EXPECT_EQ(logs.count("Сервер выдал недопустимый ключ устройства"), 1);
  EXPECT_EQ(logs.count("сопряжение выполнено"), 0);

  // A proper token from the same backend binds.
  be.clearHandlers();
  be.claim(code, "LOC1", "tok-ok");
  pairStep({}, *app, registered, timings);
  EXPECT_EQ(app->snapshot().deviceToken, "tok-ok");
  EXPECT_EQ(lastError(), "");
}

// ---- the loop ------------------------------------------------------------------

class SyncLoop : public BackendTest {
 protected:
  void start() {
    thread = std::jthread([this, env = syncEnv()](std::stop_token st) { syncLoop(st, *app, env); });
  }
  void TearDown() override {
    thread.request_stop();
    if (thread.joinable()) thread.join();
    BackendTest::TearDown();
  }
  bool needPair() {
    std::lock_guard<std::mutex> lk(app->mu);
    return app->needPair;
  }
  std::jthread thread;
};

// Serves the playlist requests with a script of statuses (0: no reply; 200:
// the backend's own playlist), then the backend's own playlist.
void script(testing::FakeBackend& be, std::vector<int> statuses, std::atomic<int>& calls) {
  be.on("GET", "/api/playlist/LOC1", [statuses, &calls](const auto&) -> std::optional<Reply> {
    int i = calls++;
    if (i >= static_cast<int>(statuses.size()) || statuses[i] == 200) return std::nullopt;
    if (statuses[i] == 0) {
      Reply r;
      r.dropConnection = true;
      return r;
    }
    return Reply::text(statuses[i], "");
  });
}

TEST_F(SyncLoop, ThreeRefusalsAskForPairingAndASuccessClearsIt) {
  bind();
  std::atomic<int> calls{0};
  script(be, {401, 401, 0, 401}, calls);
  timings.syncInterval = 200ms;
  start();
  // After the fourth pass (third refusal) a pairing step follows at once.
  ASSERT_TRUE(eventually([&] { return !be.requestsTo("/api/pairing/register").empty(); }));
  EXPECT_EQ(calls.load(), 4);
  EXPECT_TRUE(needPair());
  ASSERT_TRUE(eventually([&] { return calls.load() >= 5; }));
  EXPECT_TRUE(eventually([&] { return !needPair(); }));
}

TEST_F(SyncLoop, RefusalsSeparatedBySuccessNeverAskForPairing) {
  bind();
  std::atomic<int> calls{0};
  script(be, {401, 401, 200, 401, 401}, calls);
  timings.syncInterval = 50ms;
  start();
  ASSERT_TRUE(eventually([&] { return calls.load() >= 7; }));
  EXPECT_FALSE(needPair());
  EXPECT_TRUE(be.requestsTo("/api/pairing/").empty());
}

TEST_F(SyncLoop, WaitsFollowTheOutcomeAndAWakeUpEndsThem) {
  bind();
  timings.failWait = 400ms;
  timings.syncInterval = 30s;
  std::atomic<int> calls{0};
  script(be, {500}, calls);
  auto t0 = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(eventually([&] { return calls.load() >= 2; }));
  auto gap = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(gap, 400ms);  // the failed pass waited failWait
  // The second pass succeeded: the next waits for the interval unless woken.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(calls.load(), 2);
  app->kick();
  EXPECT_TRUE(eventually([&] { return calls.load() == 3; }));
}

TEST_F(SyncLoop, PairsWhileUnboundAndSyncsRightAfterBinding) {
  {
    std::lock_guard<std::mutex> lk(app->mu);
    app->state.server = be.url();
  }
  timings.pairWait = 30s;  // only the wake-up of the binding can start the next pass soon
  std::string code = app->snapshot().pairingCode;
  be.claim(code, "LOC1", "tok-1");
  be.setPlaylist("LOC1", R"({"videos":[]})");
  start();
  EXPECT_TRUE(eventually([&] { return !be.requestsTo("/api/playlist/LOC1").empty(); }, 3s));
}

}  // namespace
}  // namespace kp

namespace kp {
namespace {

TEST_F(SyncLoop, ASavedTokenWithALineBreakIsNeverSentAndThePlayerPairsAgain) {
  bind("LOC1", "tok\r\nX-Injected: yes");
  start();
  ASSERT_TRUE(eventually([&] { return be.requestsTo("/api/pairing/").size() >= 2; }));
  EXPECT_TRUE(be.requestsTo("/api/playlist/").empty());
  for (const auto& r : be.requests()) EXPECT_FALSE(r.header("X-Injected").has_value()) << r.path;
}

TEST_F(SyncLoop, WithoutAServerNothingIsAskedUntilAWakeUp) {
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(be.requests().empty());
  {
    std::lock_guard<std::mutex> lk(app->mu);
    app->state.server = be.url();
  }
  app->kick();
  EXPECT_TRUE(eventually([&] { return !be.requestsTo("/api/pairing/register").empty(); }, std::chrono::seconds(3)));
}

// A data disk of `capacity` bytes for the sync pass: what the videos folder
// holds is taken from what was free.
struct FakeDisk {
  int64_t capacity = 0;
  int64_t freeWithoutVideos = 0;
  std::string folder;
  std::function<Result<os::DiskSpace>(const std::string&)> seam() {
    return [this](const std::string& f) -> Result<os::DiskSpace> {
      EXPECT_EQ(fsPath(f), fsPath(folder));
      int64_t used = 0;
      for (const auto& e : std::filesystem::directory_iterator(fsPath(folder)))
        used += static_cast<int64_t>(e.file_size());
      return os::DiskSpace{capacity, freeWithoutVideos - used};
    };
  }
};

// A playlist larger than the disk: what fits is downloaded in order, a video
// that does not fit is passed over for smaller ones after it, the reserve
// stays free, the shortage is said once, and the rest arrives by itself once
// there is room.
TEST_F(Sync, APlaylistLargerThanTheDiskTakesWhatFitsAndTheRestWhenRoomComes) {
  bind();
  constexpr int64_t kMiB = 1024 * 1024;
  std::vector<Clip> cs;
  const int64_t sizes[] = {3 * kMiB, 3 * kMiB, 5 * kMiB, 1 * kMiB};
  for (int i = 0; i < 4; ++i) {
    std::string data = bytesOf(static_cast<size_t>(sizes[i]), static_cast<unsigned>(i + 1));
    cs.push_back({i + 1, i + 1, data, sha256Of(data), fmt::format("Ролик {}", i + 1)});
  }
  serve(cs);
  // A partial download of a video that left the playlist: its room is free
  // again before anything new is fetched.
  writeText(video("77_gone.mp4.part"), std::string(4 * kMiB, 'x'));
  FakeDisk disk{10 * kMiB, 10 * kMiB, videos()};  // the reserve: a tenth, 1 MiB
  timings.download.stall = std::chrono::seconds(5);  // megabytes through a busy machine
  SyncEnv env = syncEnv();
  env.diskSpace = disk.seam();
  auto reserveKept = [&] { return (*disk.seam()(videos())).available >= kMiB; };

  SyncOutcome o = syncOnce({}, *app, memory, env);
  EXPECT_FALSE(o.succeeded);
  EXPECT_FALSE(exists(video("77_gone.mp4.part")));
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 2, 4}));
  EXPECT_FALSE(exists(video(nameOf(cs[2]))));
  EXPECT_FALSE(exists(video(nameOf(cs[2]) + ".part")));
  EXPECT_TRUE(reserveKept());
  // 5 MiB wanted and the 1 MiB reserve; 10 - 3 - 3 - 1 MiB free.
  EXPECT_EQ(lastError(), "Мало места на диске: нужно 6 МБ, свободно 3 МБ");
  EXPECT_EQ(logs.count("мало места на диске: нужно 6 МБ, свободно 3 МБ — не скачано роликов: 1, "
                       "показываю скачанные"),
            1);
  EXPECT_TRUE(online());

  // The next passes: not said again, and the video that does not fit is not
  // even asked for.
  be.clearRequests();
  syncOnce({}, *app, memory, env);
  syncOnce({}, *app, memory, env);
  EXPECT_TRUE(be.requestsTo("/m/").empty());
  EXPECT_EQ(logs.count("мало места на диске"), 1);
  EXPECT_EQ(lastError(), "Мало места на диске: нужно 6 МБ, свободно 3 МБ");

  // Room comes: the rest arrives at the next pass, and that is said once.
  disk.freeWithoutVideos += 4 * kMiB;
  o = syncOnce({}, *app, memory, env);
  EXPECT_TRUE(o.succeeded);
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(readText(video(nameOf(cs[2]))), cs[2].data);
  EXPECT_TRUE(reserveKept());
  EXPECT_EQ(lastError(), "");
  EXPECT_EQ(logs.count("место на диске есть — ролики, которым его не хватало, скачиваются"), 1);
}

// Outside download_hours no download starts, and the screen says why the
// videos wait; at the window's opening they arrive. The point's time comes
// from the scripted clock, the backend's zone and clock offset.
TEST_F(Sync, VideosWaitForTheDownloadWindowAtThePointsTime) {
  bind();
  auto cs = clips(2);
  // Novosibirsk is UTC+7 all year.
  serve(cs, R"(,"timezone":"Asia/Novosibirsk")");
  app->cfg.downloadHours = "23:30-01:00";
  app->cfg.downloadWindow = parseDayWindow(app->cfg.downloadHours);
  TimePoint now{};
  SyncEnv env = syncEnv();
  env.now = [&] { return now; };
  auto at = [](int h, int m) {  // that point time on 2026-12-17, as UTC
    return Clock::from_time_t(1797465600) + std::chrono::hours(h - 7) + std::chrono::minutes(m);
  };
  auto progress = [&] {
    std::lock_guard<std::mutex> lk(app->mu);
    return app->progress;
  };

  now = at(12, 0);
  EXPECT_TRUE(syncOnce({}, *app, memory, env).succeeded);
  now = at(23, 29);
  EXPECT_TRUE(syncOnce({}, *app, memory, env).succeeded);
  EXPECT_TRUE(be.requestsTo("/m/").empty());
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(progress(), "Загрузка роликов — в окне 23:30-01:00 по времени точки (в очереди: 2)");
  EXPECT_EQ(logs.count("вне окна загрузки 23:30-01:00 (по времени точки): роликов в очереди: 2, "
                       "скачаю, когда окно "
                       "откроется"),
            1);

  now = at(23, 30);
  EXPECT_TRUE(syncOnce({}, *app, memory, env).succeeded);
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(progress(), "");
  EXPECT_EQ(logs.count("окно загрузки 23:30-01:00 открылось — скачиваю ролики"), 1);

  // Past midnight the window is still open; at its end it is closed again.
  serve(clips(3), R"(,"timezone":"Asia/Novosibirsk")");
  now = at(24, 59);
  EXPECT_TRUE(syncOnce({}, *app, memory, env).succeeded);
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 2, 3}));
  serve(clips(4), R"(,"timezone":"Asia/Novosibirsk")");
  now = at(25, 0);
  EXPECT_TRUE(syncOnce({}, *app, memory, env).succeeded);
  EXPECT_EQ(itemIds(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(progress(), "Загрузка роликов — в окне 23:30-01:00 по времени точки (в очереди: 1)");
  EXPECT_EQ(logs.count("вне окна загрузки 23:30-01:00"), 2);
}

// download_kbps holds for the videos: a download takes the time its size
// asks for at that rate (measured loosely, so that a loaded machine does not
// fail it), and the same download without a limit takes less.
TEST_F(Sync, DownloadKbpsLimitsTheVideoDownloadRate) {
  bind();
  std::string data = bytesOf(768 * 1024, 9);
  serve({{1, 1, data, sha256Of(data), "Ролик"}});
  app->cfg.downloadKbps = 2048;  // 256 000 bytes a second
  timings.download.stall = std::chrono::seconds(
      5);  // pieces come an eighth of a second apart; a busy machine may delay one
  const double expected = 768.0 * 1024 / 256000;  // 3.07 s
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pass().succeeded) << lastError();
  double limited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(limited, expected * 0.8);
  EXPECT_LE(limited, expected * 2 + 2);

  std::filesystem::remove(fsPath(video(items().at(0).local)));
  app->cfg.downloadKbps = 0;
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pass().succeeded);
  double free = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(free, limited);
}

}  // namespace
}  // namespace kp
