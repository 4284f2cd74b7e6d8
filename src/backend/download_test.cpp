#include "backend/download.h"

#include <gtest/gtest.h>

#include <charconv>
#include <random>

#include "app/app.h"
#include "testing/backend_fixture.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using testing::BackendTest;
using testing::bytesOf;
using testing::md5Of;
using testing::sha256Of;
using testing::readText;
using testing::Reply;
using testing::writeText;

int64_t rangeStart(const testing::RecordedRequest& req) {
  auto r = req.header("Range");
  if (!r) return 0;
  int64_t n = 0;
  std::from_chars(r->data() + 6, r->data() + r->size(), n);
  return n;
}

TEST(Digests, KnownAnswersAndChoiceByLength) {
  struct Case {
    std::string expected;
    std::string digestOfAbc;
  } cases[] = {
      {"900150983cd24fb0d6963f7d28e17f72", "900150983cd24fb0d6963f7d28e17f72"},
      {" A9993E364706816ABA3E25717850C26C9CD0D89D\n", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (auto& c : cases) {
    auto h = newHashFor(c.expected);
    ASSERT_TRUE(h.has_value()) << c.expected;
    h->write("abc", 3);
    EXPECT_EQ(h->hex(), c.digestOfAbc);
  }
  for (const char* none : {"", "xyz", "0123", std::string(48, 'a').c_str(), std::string(63, 'a').c_str(),
                           (std::string(63, 'a') + "g").c_str()})
    EXPECT_FALSE(newHashFor(none).has_value()) << none;
}

TEST(LocalName, Table) {
  struct Case {
    int64_t id;
    const char* hash;
    const char* filename;
    const char* want;
  } cases[] = {
      {42, " 0123456789ABCDEF0123456789ABCDEF ", "Promo.MOV", "42_0123456789abcdef.mov"},
      {1, "xyz", "a.mp4", "1_nohash.mp4"},
      {1, "", "a.mp4", "1_nohash.mp4"},
      {1, "abc", "a.mp4", "1_nohash.mp4"},
      {1, "0123456789abcdef0123456789abcdef0123456789abcdef", "a.webm", "1_0123456789abcdef.webm"},
      {1, "abcd", "a.mp4", "1_abcd.mp4"},
      {7, "aa", "clip", "7_aa.mp4"},
      {7, "aa", "clip.", "7_aa.mp4"},
      {7, "aa", "clip.quicktime", "7_aa.mp4"},
      {7, "aa", "clip.m-v", "7_aa.mp4"},
      {7, "aa", "dir.old/clip", "7_aa.mp4"},
      {7, "aa", "dir.old\\clip", "7_aa.mp4"},
      {7, "aa", "clip.WebM", "7_aa.webm"},
      {7, "aa", "clip.mpeg4", "7_aa.mpeg4"},
      // Names that try to leave the cache folder end up as plain names in it.
      {9, "../../etc", "../../evil.sh/..", "9_nohash.mp4"},
      {-3, "aa/../", "x/../../y.exe", "-3_nohash.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(localName(c.id, c.hash, c.filename), c.want) << c.filename;
}

class Download : public BackendTest {
 protected:
  std::optional<ChainError> get(const std::string& path, const std::string& digest = "",
                                const std::string& label = "Загрузка 1 из 1: ролик") {
    return download({}, app.get(), be.url() + path, "", dest(), digest, memory, label);
  }
  std::string dest() const { return video("1_ab.mp4"); }
  std::string part() const { return dest() + ".part"; }
  std::string progress() {
    std::lock_guard<std::mutex> lk(app->mu);
    return app->progress;
  }
  DigestMemory memory;
};

TEST_F(Download, ResumesFromThePartialFile) {
  std::string data = bytesOf(1500, 1);
  be.putFile("/v.mp4", data);
  writeText(part(), data.substr(0, 1000));
  auto err = get("/v.mp4", sha256Of(data));
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(readText(dest()), data);
  EXPECT_FALSE(exists(part()));
  auto req = be.requests().at(0);
  EXPECT_EQ(*req.header("Range"), "bytes=1000-");
  EXPECT_EQ(progress(), "Загрузка 1 из 1: ролик — 100%");
  EXPECT_TRUE(online());
}

TEST_F(Download, TheReplyDecidesWhatHappensToThePartialFile) {
  std::string data = bytesOf(3000, 2);
  struct Case {
    const char* name;
    std::function<Reply(const testing::RecordedRequest&)> reply;
    bool ok;
    std::string message;  // "" when ok or not fixed
    bool net;
    bool partKept;
  } cases[] = {
      {"200 replaces the partial file", [&](const auto&) { return Reply::text(200, data); }, true, "", false,
       false},
      {"206 from another offset restarts",
       [&](const auto&) {
         Reply r = Reply::text(206, data.substr(10));
         r.headers.push_back({"Content-Range", "bytes 10-2999/3000"});
         return r;
       },
       false, "сервер прислал не тот кусок файла, начнём заново", true, false},
      {"416 drops the partial file",
       [&](const auto&) { return Reply::text(416, ""); }, false, "сервер отклонил докачку, начнём заново",
       true, false},
      {"500 keeps it", [&](const auto&) { return Reply::text(500, "down"); }, false, "сервер ответил 500",
       false, true},
      {"a short body keeps it",
       [&](const auto& req) {
         Reply r = Reply::text(206, data.substr(static_cast<size_t>(rangeStart(req)), 500));
         r.headers.push_back({"Content-Range", "bytes 1000-2999/3000"});
         r.declaredLength = 2000;
         r.cutAfter = 500;
         return r;
       },
       false, "", true, true},  // the client notices the short body itself
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    be.clearHandlers();
    be.clearRequests();
    std::filesystem::remove(fsPath(dest()));
    writeText(part(), data.substr(0, 1000));
    be.on("GET", "/v.mp4", [&](const auto& req) { return c.reply(req); });
    auto err = get("/v.mp4", sha256Of(data));
    EXPECT_EQ(!err, c.ok);
    if (err) {
      if (!c.message.empty()) {
        EXPECT_EQ(err->message, c.message);
      }
      EXPECT_EQ(err->net, c.net);
      EXPECT_FALSE(err->checksum);
      EXPECT_FALSE(exists(dest()));
    } else {
      EXPECT_EQ(readText(dest()), data);
    }
    EXPECT_EQ(exists(part()), c.partKept);
  }
}

TEST_F(Download, AfterA416TheNextRequestStartsAfresh) {
  std::string data = bytesOf(100, 3);
  be.putFile("/v.mp4", data);
  writeText(part(), std::string(500, 'x'));  // longer than the file: the server refuses the range
  auto err = get("/v.mp4");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->net);
  EXPECT_FALSE(exists(part()));
  ASSERT_FALSE(get("/v.mp4"));
  EXPECT_FALSE(be.requests().at(1).header("Range").has_value());
  EXPECT_EQ(readText(dest()), data);
}

TEST_F(Download, AnEmptyFileIsRefused) {
  be.on("GET", "/empty", [](const auto&) { return Reply::text(200, ""); });
  auto err = get("/empty");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "сервер отдал пустой файл");
  EXPECT_FALSE(err->net);
  EXPECT_FALSE(exists(part()));
  EXPECT_FALSE(exists(dest()));
}

TEST_F(Download, WithoutALengthThereIsNoPercentButTheDigestStillCounts) {
  std::string data = bytesOf(5000, 4);
  be.on("GET", "/nolen", [&](const auto&) {
    Reply r = Reply::text(200, data);
    r.noContentLength = true;
    return r;
  });
  auto err = get("/nolen", md5Of(data));
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(progress(), "Загрузка 1 из 1: ролик");
  std::filesystem::remove(fsPath(dest()));
  err = get("/nolen", md5Of("other"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->checksum);
}

TEST_F(Download, AStalledTransferIsBrokenOffAndKept) {
  std::string data = bytesOf(100000, 5);
  be.on("GET", "/stall", [&](const auto&) {
    Reply r = Reply::text(200, data);
    r.stallAt = 40000;
    r.stallFor = 20s;
    return r;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto err = get("/stall");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->net);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(readText(part()), data.substr(0, 40000));
}

TEST_F(Download, TheStopTokenEndsADownloadAtOnce) {
  be.on("GET", "/stall", [&](const auto&) {
    Reply r = Reply::text(200, std::string(1000, 'a'));
    r.stallAt = 10;
    r.stallFor = 20s;
    return r;
  });
  BackendTimings t = backendTimings();
  t.stall = 20s;
  setBackendTimingsForTest(t);
  std::stop_source src;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto err = download(src.get_token(), app.get(), be.url() + "/stall", "", dest(), "", memory, "x");
  stopper.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->net);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(exists(part()));
}

TEST_F(Download, ADigestThatDiffersIsAcceptedOnlyWhenTheSameBytesComeTwice) {
  std::string first = bytesOf(2000, 6), second = bytesOf(2000, 7);
  std::string served = first;
  be.on("GET", "/v.mp4", [&](const auto&) { return Reply::text(200, served); });
  std::string announced = std::string(64, 'f');
  auto err = get("/v.mp4", announced);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, kChecksumMismatch);
  EXPECT_TRUE(err->checksum);
  EXPECT_FALSE(exists(dest()));
  EXPECT_FALSE(exists(part()));
  EXPECT_EQ(memory["1_ab.mp4"], sha256Of(first));

  served = second;  // different bytes: refused again, the new digest remembered
  err = get("/v.mp4", announced);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->checksum);
  EXPECT_EQ(memory["1_ab.mp4"], sha256Of(second));

  err = get("/v.mp4", announced);  // the same bytes as last time: stable
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(readText(dest()), second);
  EXPECT_EQ(logs.count("1_ab.mp4: сумма отличается от серверной, но файл стабилен — принимаем"), 1);
}

TEST_F(Download, ResumesAfterCutsAtRandomOffsets) {
  std::string data = bytesOf(64 * 1024 + 17, 8);
  std::string digest = sha256Of(data);
  std::mt19937 rng(12345);
  int64_t cut = 0;
  be.on("GET", "/v.mp4", [&](const auto& req) {
    Reply r = testing::serveBytes(data, req);
    r.cutAfter = cut;  // a cut of -1 serves the rest
    return r;
  });
  for (int i = 0; i < 100; ++i) {
    std::filesystem::remove(fsPath(dest()));
    cut = std::uniform_int_distribution<int64_t>(1, static_cast<int64_t>(data.size()) - 1)(rng);
    auto err = get("/v.mp4", digest);
    ASSERT_TRUE(err);
    ASSERT_TRUE(err->net) << err->message;
    cut = -1;
    err = get("/v.mp4", digest);
    ASSERT_FALSE(err) << "cut " << i << ": " << err->message;
    ASSERT_EQ(readText(dest()), data);
  }
}

TEST_F(Download, AnUpperCaseDigestThatMatchesIsAccepted) {
  std::string data = bytesOf(10, 9);
  be.putFile("/v.mp4", data);
  std::string upper = sha256Of(data);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(get("/v.mp4", upper));
}

}  // namespace
}  // namespace kp
