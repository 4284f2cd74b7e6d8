/*
 * Checks with GoogleTest how a worker keeps its state and playlist on disk, prunes its video
 * folder and binds itself to a server. The fixture supplies temporary folders; a test writes files
 * there, builds an app over them with start(), and compares the app's memory, the files and the
 * captured log lines. Tests that edit the app's fields directly do so under its mutex and call
 * saveDocuments() after releasing it, the order the production code follows. The address and
 * identifier rules need no fixture and are tested by calling the functions directly.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/binding.h"
#include "app/guard_action.h"
#include "base/base64.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/protect.h"
#include "testing/log_capture.h"
#include "testing/testutil.h"

namespace kp {

// Stands outside the unnamed namespace below: declared in there, the name would have internal
// linkage and could not link to a definition in kp.
void setReplaceFileHookForTest(std::function<Status(const std::string&, const std::string&)> h);

namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Every test gets its own data folder and (on Linux) its own key folder, so
// that the user's real configuration is never touched.
class WorkerCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the next line overwrites the variable, so that TearDown can put the old value
    // back.
    savedConfigHome_ = os::getEnv("XDG_CONFIG_HOME");
    os::setEnv("XDG_CONFIG_HOME", keys_.str());
    fs::create_directories(fsPath(videos()));
    log::setConsoleEnabled(false);
  }
  void TearDown() override {
    os::setEnv("XDG_CONFIG_HOME", savedConfigHome_);
    log::setConsoleEnabled(true);
  }
  std::string data() const { return dir_.str(); }
  std::string videos() const { return dir_.file("videos"); }
  std::string statePath() const { return dir_.file("state.json"); }
  // Loading happens here, so a test must put its files in place first. A second call builds
  // another app from what the first one left on disk. Config{} carries the plain member defaults,
  // without the corrections of parseConfig.
  std::unique_ptr<App> start() { return newApp(data(), Config{}); }
  // Rereads the disk on each call. It returns a value, so it cannot use ASSERT_TRUE, which needs a
  // void function; a parse error is recorded as a failure and the test goes on with a null value.
  json::Value stateFile() const {
    Result<json::Value> v = json::parse(readText(statePath()));
    EXPECT_TRUE(v.ok()) << v.error().message;
    return v ? *v : json::Value();
  }

  // GoogleTest builds a new fixture object for each test, so these folders are not shared between
  // tests.
  TempDir dir_;
  TempDir keys_;
  std::optional<std::string> savedConfigHome_;
};

TEST_F(WorkerCore, FirstStartMakesIdentity) {
  auto app = start();
  json::Value s = stateFile();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order as well as the names: a missing, extra or moved key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "device_id", "pairing_code", "location_code",
                                            "device_token"}));
  EXPECT_EQ(s["server"], "");
  EXPECT_EQ(s["location_code"], "");
  EXPECT_EQ(s["device_token"], "");
  EXPECT_TRUE(std::regex_match(s["pairing_code"].get<std::string>(), std::regex("[1-9][0-9]{5}")));
  // The host part is optional together with its hyphen, since a host name may have no usable
  // character; the eight hex digits are always there.
  EXPECT_TRUE(std::regex_match(
      s["device_id"].get<std::string>(),
      std::regex(std::string(names::kDeviceIdPrefix) + "([A-Za-z0-9-]{1,24}-)?[0-9a-f]{8}")));
  EXPECT_EQ(app->snapshot().deviceID, s["device_id"]);
  EXPECT_FALSE(fs::exists(fsPath(statePath() + ".tmp")));
}

TEST_F(WorkerCore, CompleteStateIsNotRewritten) {
  // All five keys are present, so start() has nothing to add. Empty strings count as present.
  const std::string text =
      "{\n  \"server\": \"https://b.example\",\n  \"device_id\": \"x-1\",\n  \"pairing_code\": "
      "\"123456\",\n  \"location_code\": \"\",\n  \"device_token\": \"\"\n}";
  writeText(statePath(), text);
  auto t0 = fs::last_write_time(fsPath(statePath()));
  auto app = start();
  EXPECT_EQ(readText(statePath()), text);
  // The text alone would not reveal a rewrite with identical bytes; the modification time does.
  EXPECT_EQ(fs::last_write_time(fsPath(statePath())), t0);
  EXPECT_EQ(app->snapshot().pairingCode, "123456");
}

TEST_F(WorkerCore, MissingPairingCodeIsMadeAndIdKept) {
  // Only the identifier is given, so the start has to fill in a code without replacing "x-keep".
  writeText(statePath(), R"({"device_id":"x-keep"})");
  auto app = start();
  EXPECT_EQ(stateFile()["device_id"], "x-keep");
  EXPECT_EQ(stateFile()["pairing_code"].get<std::string>().size(), 6u);
}

TEST_F(WorkerCore, TokenIsProtectedAtRest) {
  // An older release wrote the token in plain.
  writeText(statePath(),
            R"({"server":"https://b.example","device_id":"x-1","pairing_code":"123456",)"
            R"("location_code":"L1","device_token":"tok-plain-42"})");
  {
    // The inner scope destroys this app before the file is examined and a second app is built on
    // the same folder.
    auto app = start();
    EXPECT_EQ(app->snapshot().deviceToken, "tok-plain-42");
  }
  std::string file = readText(statePath());
  // Searches the raw text of the file, so the token would be found under any key.
  EXPECT_EQ(file.find("tok-plain-42"), std::string::npos) << file;
  auto blob = base64Decode(stateFile()["device_token"].get<std::string>());
  // An assertion, not an expectation, because the next line dereferences the blob.
  ASSERT_TRUE(blob.has_value());
  auto plain = os::unprotectSecret(*blob);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "tok-plain-42");
  // The next start reads the protected form back and does not rewrite it.
  auto t0 = fs::last_write_time(fsPath(statePath()));
  auto again = start();
  EXPECT_EQ(again->snapshot().deviceToken, "tok-plain-42");
  EXPECT_EQ(again->snapshot().locationCode, "L1");
  EXPECT_EQ(fs::last_write_time(fsPath(statePath())), t0);
}

TEST_F(WorkerCore, UnopenableProtectedTokenMeansPairingAgain) {
  auto blob = os::protectSecret("tok");
  ASSERT_TRUE(blob.ok());
  std::string damaged = *blob;
  // XOR with a non-zero value changes the byte whatever it was, so the blob is sure to differ from
  // the one just made.
  damaged.back() = static_cast<char>(damaged.back() ^ 0x5a);  // another key, another user
  writeText(statePath(),
            R"({"server":"https://b.example","device_id":"x-1","pairing_code":"123456",)"
            R"("location_code":"L1","device_token":")" +
                base64Encode(damaged) + "\"}");
  auto app = start();
  // A token that cannot be opened becomes an empty one instead of failing the start, and the rest
  // of the state is kept.
  EXPECT_EQ(app->snapshot().deviceToken, "");
  EXPECT_EQ(app->snapshot().deviceID, "x-1");
}

TEST_F(WorkerCore, PlaylistKeepsOnlyCachedFilesAsTheyArrived) {
  // The lengths matter: 4 bytes with no size on record, an empty file, 3 bytes where 3000 are
  // recorded, and 5 bytes where 5 are recorded.
  writeText(joinPath(videos(), "1_a.mp4"), "data");
  writeText(joinPath(videos(), "2_b.mp4"), "");
  writeText(joinPath(videos(), "5_c.mp4"), "cut");
  writeText(joinPath(videos(), "6_d.mp4"), "whole");
  // Entries of an earlier release carry no size; 5 was cut since it arrived.
  writeText(dir_.file("playlist.json"),
            R"([{"id":1,"local":"1_a.mp4","label":"a"},{"id":2,"local":"2_b.mp4"},)"
            R"({"id":3,"local":""},{"id":4,"local":"4_missing.mp4"},)"
            R"({"id":5,"local":"5_c.mp4","local_size":3000,"local_digest":"ab"},)"
            R"({"id":6,"local":"6_d.mp4","local_size":5}])");
  std::vector<std::string> logged;
  // Cuts the first 20 characters of a record so that only the message is compared. A shorter
  // record would make substr throw.
  log::setObserver([&](std::string_view r) { logged.emplace_back(r.substr(20)); });
  auto app = start();
  // The observer refers to a local vector, so it is detached before that vector can go out of
  // scope.
  log::setObserver(nullptr);
  {
    std::lock_guard<std::mutex> lk(app->mu);
    ASSERT_TRUE(app->items.has_value());
    std::vector<int64_t> ids;
    for (const Item& it : *app->items) ids.push_back(it.id);
    // Entry 2 is an empty file, 3 names no file, 4 is not on disk and 5 has 3 bytes of 3000; 1 and
    // 6 remain in their original order.
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 6}));
    // Loading and pruning the saved list does not count as a change of the list.
    EXPECT_EQ(app->rev, 0);
  }
  // Compares the whole log: the damaged file is reported, while entries 2, 3 and 4 go without a
  // line.
  EXPECT_EQ(logged,
            std::vector<std::string>{
                "повреждён в кэше: 5_c.mp4 (размер 3 байт, а пришло 3000) — скачаю заново\n"});
  // The damaged file itself is deleted, not just its entry.
  EXPECT_FALSE(fs::exists(fsPath(joinPath(videos(), "5_c.mp4"))));
  // The file of the earlier release now has its size on record.
  SavedItemList saved;
  EXPECT_TRUE(json::decode(readText(dir_.file("playlist.json")), saved).ok());
  ASSERT_TRUE(saved && saved->size() == 2u);
  // The 4 is the length of "data", measured at the start because the entry had no size.
  EXPECT_EQ(saved->at(0).localSize, 4);
  EXPECT_EQ(saved->at(1).localSize, 5);
}

TEST_F(WorkerCore, SetItemsRaisesRevOnceAndWritesOnce) {
  auto app = start();
  std::vector<Item> list{{7, "f.mp4", "<b> & co", "h", 1, "08:00", "", "7_h.mp4"}};
  // Makes one change the way the app does: set under the mutex, release it, save, then lock again
  // to read the revision. The inner scope ends before saveDocuments() so that the mutex is not
  // held during the write.
  auto set = [&](ItemList l) {
    {
      std::lock_guard<std::mutex> lk(app->mu);
      app->setItemsLocked(std::move(l));
    }
    EXPECT_TRUE(app->saveDocuments());
    std::lock_guard<std::mutex> lk(app->mu);
    return app->rev;
  };
  EXPECT_EQ(set(list), 1);
  std::string text = readText(dir_.file("playlist.json"));
  EXPECT_NE(text.find("\\u003cb\\u003e \\u0026 co"), std::string::npos) << text;
  ItemList back;
  EXPECT_TRUE(json::decode(text, back).ok());
  EXPECT_EQ(back->at(0).label, "<b> & co");

  // With the file gone, a needless write would show itself by creating it again.
  fs::remove(fsPath(dir_.file("playlist.json")));
  EXPECT_EQ(set(list), 1);  // the same list: nothing happens
  EXPECT_FALSE(fs::exists(fsPath(dir_.file("playlist.json"))));

  // An empty list and no list at all are different documents.
  set(std::vector<Item>{});
  EXPECT_EQ(readText(dir_.file("playlist.json")), "[]");
  // The empty list took revision 2, so dropping the list is the third change; repeating it below
  // adds nothing.
  EXPECT_EQ(set(std::nullopt), 3);
  EXPECT_EQ(readText(dir_.file("playlist.json")), "null");
  EXPECT_EQ(set(std::nullopt), 3);
}

TEST_F(WorkerCore, CleanupKeepsNamedFilesAndFolders) {
  // Each video has a ".part" companion, so that both kinds of name are seen kept and deleted.
  for (auto n : {"1_aa.mp4", "1_aa.mp4.part", "2_bb.mp4", "2_bb.mp4.part"})
    writeText(joinPath(videos(), n), "x");
  fs::create_directories(fsPath(joinPath(videos(), "sub")));
  auto app = start();
  std::vector<std::string> logged;
  log::setObserver([&](std::string_view r) { logged.emplace_back(r.substr(20)); });
  // The set holds bare file names, not paths, and lists the ".part" name separately.
  app->cleanupFiles(std::set<std::string>{"1_aa.mp4", "1_aa.mp4.part"});
  log::setObserver(nullptr);
  EXPECT_TRUE(fs::exists(fsPath(joinPath(videos(), "1_aa.mp4"))));
  EXPECT_TRUE(fs::exists(fsPath(joinPath(videos(), "1_aa.mp4.part"))));
  EXPECT_FALSE(fs::exists(fsPath(joinPath(videos(), "2_bb.mp4"))));
  EXPECT_FALSE(fs::exists(fsPath(joinPath(videos(), "2_bb.mp4.part"))));
  // Looks for one line among the logged ones, since the other deletion may be logged as well.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "удалён из кэша: 2_bb.mp4\n"), logged.end());
  // Without a set no file is kept, yet folders stay.
  app->cleanupFiles(std::nullopt);
  // is_empty throws for a path that does not exist, so this also shows that the folder survived.
  // It is the single entry counted below.
  EXPECT_TRUE(fs::is_empty(fsPath(joinPath(videos(), "sub"))));
  EXPECT_EQ(std::distance(fs::directory_iterator(fsPath(videos())), fs::directory_iterator()), 1);
}

TEST_F(WorkerCore, AFailedWriteKeepsTheOldFileAndIsTriedAgain) {
  auto app = start();
  std::string before = readText(statePath());
  // Makes the final step of a save fail, the one that puts the new file in place of the old.
  setReplaceFileHookForTest(
      [](const std::string&, const std::string&) { return Status(Error{"injected failure"}); });
  std::vector<std::string> logged;
  log::setObserver([&](std::string_view r) { logged.emplace_back(r.substr(20)); });
  {
    std::lock_guard<std::mutex> lk(app->mu);
    // Changing the field is not enough: saveStateLocked() registers the state for writing, and
    // saveDocuments() then does the write.
    app->state.locationCode = "NEW";
    app->saveStateLocked();
  }
  EXPECT_FALSE(app->saveDocuments());
  EXPECT_FALSE(app->saveDocuments());  // still failing: no second line
  EXPECT_EQ(readText(statePath()), before);
  // The new text did reach the temporary file; only the replacement failed, which is why the old
  // file is still whole.
  EXPECT_NE(readText(statePath() + ".tmp").find("\"NEW\""), std::string::npos);
  // Asserted because the next line indexes the vector. Two failed attempts give one line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "запись " + statePath() + ": injected failure\n");

  // Once writes work again, the next call writes the unsaved state, without
  // any further change to it.
  setReplaceFileHookForTest(nullptr);
  EXPECT_TRUE(app->saveDocuments());
  log::setObserver(nullptr);
  EXPECT_NE(readText(statePath()).find("\"NEW\""), std::string::npos);
  ASSERT_EQ(logged.size(), 2u);
  // Recovery is logged once as well, so the log shows where the trouble began and where it ended.
  EXPECT_EQ(logged[1], "запись " + statePath() + ": удалась после прежней ошибки\n");
}

// ---- binding ------------------------------------------------------------------

// A guard's action reaches the log and the technician's page alike, the
// oldest dropped once the page's list is full.
TEST(GuardAction, IsLoggedAndKeptForThePage) {
  // Built directly, without newApp() and a data folder.
  App a;
  testing::LogCapture log;
  // Sends two more than the list holds, so "guard 0" and "guard 1" are pushed out and "guard 2"
  // becomes the oldest.
  for (size_t i = 0; i < Activity::kGuardActions + 2; ++i) guardAction(a, "guard " + std::to_string(i));
  // The log still has the entry that the page's list has dropped.
  EXPECT_TRUE(log.has("guard 0"));
  auto guards = a.activity.snapshot().guards;
  ASSERT_EQ(guards.size(), Activity::kGuardActions);
  EXPECT_EQ(guards.front().text, "guard 2");
  EXPECT_EQ(guards.back().text, "guard " + std::to_string(Activity::kGuardActions + 1));
}

TEST(Binding, NormalizeServer) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"b.example", "https://b.example"},
      {"  http://b.example:8080///  ", "http://b.example:8080"},
      {"HTTPS://B.example/api/", "https://B.example/api"},
      {"https://u:p@b.example/x?q=1#f", "https://b.example/x"},
      {"https://b.example/a%20b", "https://b.example/a b"},
      {"ftp://b.example", ""},
      {"", ""},
      {"   ", ""},
      {"http://bad host/", ""},
      // Escapes in the host decode only to bytes above 0x7f: anything else
      // would smuggle a user, a path, a query, a NUL or a space into it.
      {"https://x%40test.example.org", ""},
      {"https://x%2ftest.example.org", ""},
      {"https://x%2Ftest.example.org/a", ""},
      {"https://x%3ftest.example.org", ""},
      {"https://x%00.example.org", ""},
      {"https://x%20.example.org", ""},
      {"https://%41.example.org", ""},
      {"https://%25.example.org", ""},
      {"https://x%0a.example.org", ""},
      {"https://%D0%BF%D1%80.example", "https://пр.example"},
      {"https://x%FF.example", ""},  // not UTF-8
      {"https://[::1%2541]:8080", ""},
      {"http://[::1]:8080/a/", "http://[::1]:8080/a"},
      // A decoded path that would read back as another address.
      {"https://b.example/a%25b", ""},
      {"https://b.example/a%3Fb", ""},
      {"https://b.example/a%23b", ""},
      {"https://b.example/a%0Ab", ""},
      {"https://b.example/a%20", ""},
      {"https://b.example/a%2Fb/", "https://b.example/a/b"},
  };
  for (const auto& c : cases) {
    std::string once = normalizeServer(c.in);
    EXPECT_EQ(once, c.want) << c.in;
    // Normalising twice must change nothing, because a stored address is passed through again. For
    // refused input this checks that "" stays "".
    EXPECT_EQ(normalizeServer(once), once) << c.in;
  }
}

TEST(Binding, DeviceIdentifier) {
  std::string p(names::kDeviceIdPrefix);
  // The underscore is replaced by a hyphen; letter case is kept.
  EXPECT_EQ(deviceIDForHost("SHOP-PC_01", "0a1b2c3d"), p + "SHOP-PC-01-0a1b2c3d");
  // Two dots become one hyphen, and hyphens at the ends are trimmed.
  EXPECT_EQ(deviceIDForHost("--x..y--", "00000000"), p + "x-y-00000000");
  // When no character is usable, the name part goes together with its separating hyphen.
  EXPECT_EQ(deviceIDForHost("ЭКРАН", "deadbeef"), p + "deadbeef");
  EXPECT_EQ(deviceIDForHost("", "deadbeef"), p + "deadbeef");
  // The 30 characters are cut to 24, which ends the name at "x".
  EXPECT_EQ(deviceIDForHost("abcdefghijklmnopqrstuvwxyz1234", "01234567"),
            p + "abcdefghijklmnopqrstuvwx-01234567");
  // The dot is character 24 and becomes a hyphen. Trimming runs before the cut, so it stays and
  // meets the separator.
  EXPECT_EQ(deviceIDForHost("abcdefghijklmnopqrstuvw.x", "01234567"),
            p + "abcdefghijklmnopqrstuvw--01234567");  // a cut may leave a hyphen
  std::set<std::string> codes;
  for (int i = 0; i < 200; ++i) {
    std::string c = newPairingCode();
    ASSERT_TRUE(std::regex_match(c, std::regex("[1-9][0-9]{5}"))) << c;
    codes.insert(c);
  }
  // With 200 draws from 900000 codes about 0.02 repeated pairs are expected, so the margin of ten
  // tolerates chance but not a poor generator.
  EXPECT_GT(codes.size(), 190u);
}

TEST_F(WorkerCore, SetServerRules) {
  auto app = start();
  std::string code0 = app->snapshot().pairingCode;
  std::string id0 = app->snapshot().deviceID;

  // A refused address leaves the stored server as it was.
  EXPECT_EQ(setServer(*app, "ftp://x.example"), std::make_pair(std::string(), false));
  EXPECT_EQ(app->snapshot().server, "");

  // A first setting keeps the code on the screen.
  EXPECT_EQ(setServer(*app, "a.example/"), std::make_pair(std::string("https://a.example"), true));
  EXPECT_EQ(app->snapshot().pairingCode, code0);
  EXPECT_EQ(stateFile()["server"], "https://a.example");
  EXPECT_TRUE(app->wake.pending());
  // A zero timeout keeps the test from blocking; the reason shows that the wait ended through the
  // kick and not by running out.
  EXPECT_EQ(app->wake.wait({}, std::chrono::milliseconds(0)), WakeSignal::Reason::Signalled);

  // The same server again: nothing saved, but the sync loop runs at once.
  {
    // Puts a pairing and a playlist in memory, to be dropped by the change of server below.
    // Without saveStateLocked() the state is not registered for writing, so the missing file
    // checked below stays missing.
    std::lock_guard<std::mutex> lk(app->mu);
    app->state.locationCode = "L";
    app->state.deviceToken = "T";
    app->setItemsLocked(std::vector<Item>{{1, "", "", "", 0, "", "", "1.mp4"}});
  }
  fs::remove(fsPath(statePath()));
  EXPECT_TRUE(setServer(*app, "https://a.example").second);
  EXPECT_FALSE(fs::exists(fsPath(statePath())));
  EXPECT_TRUE(app->wake.pending());

  // Another server: new code, pairing and playlist dropped, identifier kept.
  int64_t rev0;
  {
    // The revision is read here and compared as a difference, so earlier changes of the playlist
    // do not matter.
    std::lock_guard<std::mutex> lk(app->mu);
    rev0 = app->rev;
  }
  EXPECT_TRUE(setServer(*app, "https://b.example").second);
  State s = app->snapshot();
  EXPECT_EQ(s.server, "https://b.example");
  EXPECT_NE(s.pairingCode, code0);
  EXPECT_EQ(s.deviceID, id0);
  EXPECT_EQ(s.locationCode, "");
  EXPECT_EQ(s.deviceToken, "");
  // Locked only after the last setServer() call, which takes the same mutex; a std::mutex must not
  // be locked twice by one thread.
  std::lock_guard<std::mutex> lk(app->mu);
  EXPECT_FALSE(app->items.has_value());
  EXPECT_EQ(app->rev, rev0 + 1);
}

TEST_F(WorkerCore, ResetsAndMigration) {
  writeText(joinPath(videos(), "1.mp4"), "x");
  // Saved without a device token and with a path, to show that the path survives the change of
  // host.
  writeText(statePath(),
            std::string(R"({"server":"https://)") + retiredTestHost() +
                R"(/p","device_id":"x-1","pairing_code":"111111","location_code":"L"})");
  auto app = start();
  migrateServer(*app);
  EXPECT_EQ(app->snapshot().server, "https://" + defaultBackendHost() + "/p");
  // Unlike setServer() with a different address, a migration keeps the pairing.
  EXPECT_EQ(app->snapshot().locationCode, "L");
  EXPECT_EQ(stateFile()["server"], "https://" + defaultBackendHost() + "/p");

  resetPairing(*app);
  EXPECT_EQ(app->snapshot().server, "https://" + defaultBackendHost() + "/p");
  EXPECT_EQ(app->snapshot().locationCode, "");
  EXPECT_NE(app->snapshot().pairingCode, "111111");
  EXPECT_FALSE(fs::exists(fsPath(joinPath(videos(), "1.mp4"))));

  // Taken after the first reset, so the comparison below shows that resetAll() makes yet another
  // code.
  std::string code1 = app->snapshot().pairingCode;
  resetAll(*app);
  json::Value s = stateFile();
  EXPECT_EQ(s["server"], "");
  // The identifier outlives even a full reset.
  EXPECT_EQ(s["device_id"], "x-1");
  EXPECT_NE(s["pairing_code"], code1);
  EXPECT_EQ(s["location_code"], "");
  EXPECT_EQ(s["device_token"], "");
}

}  // namespace
}  // namespace kp
