/*
 * Tests the digests, the cache names and download() itself against a local HTTP server whose
 * replies each test scripts. The Download fixture fixes one destination, so a partial file and the
 * digest memory carry over from one call to the next within a test; many tests fail a transfer
 * first and then check what the following one does with the remains. Besides the message, the
 * error kind and the fate of the partial file are checked, since callers decide by them whether
 * and from where to go on. Stalls, cuts, missing lengths and slow sending are set on the Reply,
 * and free disk space is faked through DownloadLimits::diskSpace.
 */
#include "backend/download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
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

// The offset in a "bytes=1000-" header, found after skipping the six characters of "bytes=". A
// request without Range starts at 0.
int64_t rangeStart(const testing::RecordedRequest& req) {
  auto r = req.header("Range");
  if (!r) return 0;
  int64_t n = 0;
  std::from_chars(r->data() + 6, r->data() + r->size(), n);
  return n;
}

// Checks the three digests against the known answers for "abc". The second case has white space
// around it and upper-case digits: the text is trimmed to count its 40 digits, and hex() still
// answers in lower case.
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

// The digest column shows trimming, lower-casing, the cut to 16 digits and "nohash" for text that
// is no hexadecimal or has an odd length. The filename column shows which extensions are kept and
// which fall back to ".mp4": none, a bare dot, one that is too long or has a hyphen, or a dot that
// belongs to a folder. In the row with "evil.sh/.." the last dot ends the name, so its tail is a
// bare "." as well.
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

// Fixture whose destination is the same whatever path is fetched, so that consecutive calls share
// the partial file. The digest memory starts empty in each test and lasts through all its calls,
// as the rule about stable files needs.
class Download : public BackendTest {
 protected:
  // Downloads with an empty stop token, which never asks to stop, and without a key. An empty
  // digest means that only the size is checked.
  Status get(const std::string& path, const std::string& digest = "",
             const std::string& label = "Загрузка 1 из 1: ролик") {
    return download({}, app.get(), be.url() + path, "", dest(), digest, memory, label,
                    downloadLimits());
  }
  std::string dest() const { return video("1_ab.mp4"); }
  std::string part() const { return dest() + ".part"; }
  // Takes the same lock under which onBody writes the text.
  std::string progress() {
    std::lock_guard<std::mutex> lk(app->mu);
    return app->progress;
  }
  DigestMemory memory;
};

// 1000 of 1500 bytes are on disk, so only the last 500 are asked for. The digest covers the whole
// file and can match only if the held bytes were hashed before the new ones.
TEST_F(Download, ResumesFromThePartialFile) {
  std::string data = bytesOf(1500, 1);
  be.putFile("/v.mp4", data);
  writeText(part(), data.substr(0, 1000));
  Status got = get("/v.mp4", sha256Of(data));
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(readText(dest()), data);
  EXPECT_FALSE(exists(part()));
  auto req = be.requests().at(0);
  EXPECT_EQ(*req.header("Range"), "bytes=1000-");
  // The percentage counts the held bytes too: 1500 * 100 / 1500.
  EXPECT_EQ(progress(), "Загрузка 1 из 1: ролик — 100%");
  EXPECT_TRUE(online());
}

// Every case starts with 1000 held bytes of a 3000-byte file. `net` tells whether the error must
// be of kind Network, and partKept whether the partial file must still exist afterwards. After a
// success it is gone because it was renamed, after a refused range because its bytes cannot be
// continued.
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
         // The piece starts at byte 10 while 1000 bytes are held; appending it would give a file
         // of the wrong content.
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
         // The right piece, but only 500 of the 2000 announced bytes arrive before the connection
         // is cut. What came is good, so the partial file stays for a resume.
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
    // A file left by an earlier case would make the checks on dest meaningless. The partial file
    // is written anew for the same reason, as cases drop it or add to it.
    std::filesystem::remove(fsPath(dest()));
    writeText(part(), data.substr(0, 1000));
    be.on("GET", "/v.mp4", [&](const auto& req) { return c.reply(req); });
    Status got = get("/v.mp4", sha256Of(data));
    EXPECT_EQ(got.ok(), c.ok);
    if (!got) {
      if (!c.message.empty()) {
        EXPECT_EQ(got.message(), c.message);
      }
      EXPECT_EQ(got.error().is(ErrorKind::Network), c.net);
      EXPECT_FALSE(got.error().is(ErrorKind::Checksum));
      EXPECT_FALSE(exists(dest()));
    } else {
      EXPECT_EQ(readText(dest()), data);
    }
    EXPECT_EQ(exists(part()), c.partKept);
  }
}

// Each reply carries a Content-Length that is no plain number, is too large for 64 bits, or is
// stated twice with different values; for the last the message shows the first value. The body
// itself is complete and matches the digest, so only the check of the length can fail the
// download.
TEST_F(Download, ALengthThatIsNotAPlainNumberFailsTheDownload) {
  std::string data = bytesOf(3000, 10);
  struct Case {
    std::vector<std::string> lengths;  // Content-Length headers, as sent
    std::string shown;
  } cases[] = {
      {{"1e30"}, "1e30"},       {{"3000.0"}, "3000.0"},
      {{"+3000"}, "+3000"},     {{"3000, 3000"}, "3000, 3000"},
      {{"0x10"}, "0x10"},       {{"99999999999999999999"}, "99999999999999999999"},
      {{"3000", "10"}, "3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    be.clearHandlers();
    be.on("GET", "/v.mp4", [&](const auto&) {
      Reply r = Reply::text(200, data);
      // Leaves out the server's own header, so that the listed ones are the only lengths sent.
      r.noContentLength = true;
      for (const auto& l : c.lengths) r.headers.push_back({"Content-Length", l});
      return r;
    });
    // Twice: the same bytes twice must not pass for a stable file either.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // onHead refuses before a hasher exists, so no digest gets into `memory` and the second
      // attempt fails just like the first.
      Status got = get("/v.mp4", sha256Of(data));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.message(), "сервер прислал неверную длину файла: «" + c.shown + "»");
      EXPECT_FALSE(got.error().is(ErrorKind::Network));
      EXPECT_FALSE(got.error().is(ErrorKind::Checksum));
      EXPECT_FALSE(exists(dest()));
    }
  }
}

// The partial file is a link to a device that refuses every write for lack of space. The device
// has no file size, so nothing counts as held and the download starts at byte 0. When the write
// fails, diskFull() makes download() drop the partial file.
TEST_F(Download, APartialFileThatFilledTheDiskIsRemoved) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  std::string data = bytesOf(100000, 11);
  be.putFile("/v.mp4", data);
  // Every write to /dev/full finds the disk full.
  std::filesystem::create_symlink("/dev/full", fsPath(part()));
  Status got = get("/v.mp4", sha256Of(data));
  ASSERT_FALSE(got);
  // Only the start is compared, as the rest is the system's own error text.
  EXPECT_EQ(got.message().rfind("запись на диск: ", 0), 0u) << got.message();
  EXPECT_FALSE(got.error().is(ErrorKind::Network));
  std::error_code ec;
  // Asks about the link itself; exists() would follow it to the device. Removing the partial file
  // takes away the link, not its target.
  EXPECT_FALSE(std::filesystem::is_symlink(fsPath(part()), ec));
  EXPECT_FALSE(exists(dest()));
  // The next attempt starts afresh and succeeds.
  ASSERT_TRUE(get("/v.mp4", sha256Of(data)).ok());
  EXPECT_EQ(readText(dest()), data);
}

// A link that cannot be used will not get better by trying again, so the error must not be of kind
// Network, and the held bytes must stay. The first two links are refused before any request; the
// other two are good links that redirect to a bad one, which shows only during the transfer.
TEST_F(Download, ALinkThatCannotBeAskedIsNoNetworkFailure) {
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {"m/50%.mp4", "негодная ссылка на файл: "},
      {"ftp://192.0.2.1/x.mp4", "негодная ссылка на файл: "},
      {be.url() + "/to-ftp", "сервер перенаправил на негодную ссылку: "},
      {be.url() + "/to-nowhere", "сервер перенаправил на негодную ссылку: "},
  };
  auto redirect = [](std::string to) {
    Reply r = Reply::text(302, "");
    r.headers.push_back({"Location", std::move(to)});
    return r;
  };
  be.on("GET", "/to-ftp", [&](const auto&) { return redirect("ftp://192.0.2.1/x.mp4"); });
  // The bracket of the IPv6 address is never closed, so this is no valid URL.
  be.on("GET", "/to-nowhere", [&](const auto&) { return redirect("http://[::1"); });
  writeText(part(), "held");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Status got = download({}, app.get(), c.url, "", dest(), "", memory, "x", downloadLimits());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message().rfind(c.prefix, 0), 0u) << got.message();
    EXPECT_FALSE(got.error().is(ErrorKind::Network));
    EXPECT_EQ(readText(part()), "held");
  }
  // A key that would break its header line is refused before anything is sent.
  be.clearRequests();
  // The line break in the key would start a second header. checkHeaders refuses it before
  // http::perform is called, which is why the server must have recorded no request at all.
  Status got = download({}, app.get(), be.url() + "/v.mp4", "tok\r\nX-Injected: yes", dest(), "",
                        memory, "x", downloadLimits());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message().rfind("запрос не составить: ", 0), 0u) << got.message();
  EXPECT_FALSE(got.error().is(ErrorKind::Network));
  EXPECT_TRUE(be.requests().empty());
}

// 500 bytes are held but the file has only 100, so "bytes=500-" starts past its end and the server
// answers 416. Were the partial file kept, every later attempt would ask for the same impossible
// range.
TEST_F(Download, AfterA416TheNextRequestStartsAfresh) {
  std::string data = bytesOf(100, 3);
  be.putFile("/v.mp4", data);
  writeText(part(), std::string(500, 'x'));  // longer than the file: the server refuses the range
  Status got = get("/v.mp4");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Network));
  EXPECT_FALSE(exists(part()));
  ASSERT_TRUE(get("/v.mp4").ok());
  // The second request has no Range, as nothing is held any more.
  EXPECT_FALSE(be.requests().at(1).header("Range").has_value());
  EXPECT_EQ(readText(dest()), data);
}

// A stated length of 0 leaves total at -1, so the size check passes and the check for held == 0
// has to catch it. The empty partial file that onHead opened is removed.
TEST_F(Download, AnEmptyFileIsRefused) {
  be.on("GET", "/empty", [](const auto&) { return Reply::text(200, ""); });
  Status got = get("/empty");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "сервер отдал пустой файл");
  EXPECT_FALSE(got.error().is(ErrorKind::Network));
  EXPECT_FALSE(exists(part()));
  EXPECT_FALSE(exists(dest()));
}

// Without a length the progress text is the bare label, since there is nothing to take a
// percentage of. The digest is then the only check of the content, and the second call shows that
// it still refuses a file.
TEST_F(Download, WithoutALengthThereIsNoPercentButTheDigestStillCounts) {
  std::string data = bytesOf(5000, 4);
  be.on("GET", "/nolen", [&](const auto&) {
    Reply r = Reply::text(200, data);
    r.noContentLength = true;
    return r;
  });
  Status got = get("/nolen", md5Of(data));
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(progress(), "Загрузка 1 из 1: ролик");
  std::filesystem::remove(fsPath(dest()));
  got = get("/nolen", md5Of("other"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Checksum));
}

// The server sends 40000 of 100000 bytes and then nothing for 20 s. The stall timer has to end the
// transfer long before that, but not earlier than its 300 ms, and every byte that came must be in
// the partial file.
TEST_F(Download, AStalledTransferIsBrokenOffAndKept) {
  std::string data = bytesOf(100000, 5);
  be.on("GET", "/stall", [&](const auto&) {
    Reply r = Reply::text(200, data);
    r.stallAt = 40000;
    r.stallFor = 20s;
    return r;
  });
  auto t0 = std::chrono::steady_clock::now();
  Status got = get("/stall");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Network));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(readText(part()), data.substr(0, 40000));
}

// The stall time is raised to 20 s so that only the stop token can end the transfer in time. No
// limit of the timer has fired then, so the failure is reported as Network and the partial file
// stays.
TEST_F(Download, TheStopTokenEndsADownloadAtOnce) {
  be.on("GET", "/stall", [&](const auto&) {
    Reply r = Reply::text(200, std::string(1000, 'a'));
    r.stallAt = 10;
    r.stallFor = 20s;
    return r;
  });
  DownloadLimits lim = downloadLimits();
  lim.timings.stall = 20s;
  std::stop_source src;
  std::chrono::steady_clock::time_point stoppedAt;
  std::thread stopper([&] {
    // The first bytes on disk: the download waits in the stall.
    EXPECT_TRUE(testing::eventually([&] { return exists(part()); }, 10s));
    stoppedAt = std::chrono::steady_clock::now();
    src.request_stop();
  });
  Status got =
      download(src.get_token(), app.get(), be.url() + "/stall", "", dest(), "", memory, "x", lim);
  // Taken before the join, so that waiting for the other thread does not count. stoppedAt is read
  // only after the join, which makes its write visible here.
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Network));
  EXPECT_LT(ended - stoppedAt, 2s);
  EXPECT_TRUE(exists(part()));
}

// Three attempts against a digest that never matches: the first bytes are refused, different bytes
// are refused too and replace the remembered digest, and the same bytes once more are accepted.
TEST_F(Download, ADigestThatDiffersIsAcceptedOnlyWhenTheSameBytesComeTwice) {
  std::string first = bytesOf(2000, 6), second = bytesOf(2000, 7);
  std::string served = first;
  be.on("GET", "/v.mp4", [&](const auto&) { return Reply::text(200, served); });
  // 64 hexadecimal digits, so SHA-256 is chosen and the file is really checked.
  std::string announced = std::string(64, 'f');
  Status got = get("/v.mp4", announced);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), kChecksumMismatch);
  EXPECT_TRUE(got.error().is(ErrorKind::Checksum));
  EXPECT_FALSE(exists(dest()));
  EXPECT_FALSE(exists(part()));
  // The key is the file name without its folder.
  EXPECT_EQ(memory["1_ab.mp4"], sha256Of(first));

  served = second;  // different bytes: refused again, the new digest remembered
  got = get("/v.mp4", announced);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Checksum));
  EXPECT_EQ(memory["1_ab.mp4"], sha256Of(second));

  got = get("/v.mp4", announced);  // the same bytes as last time: stable
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(readText(dest()), second);
  EXPECT_EQ(logs.count("1_ab.mp4: сумма отличается от серверной, но файл стабилен — принимаем"), 1);
}

// Each round breaks a transfer at a random byte and then fetches the rest, so held bytes and new
// ones must join without a gap or an overlap at any offset. The fixed seed makes a failing round
// repeatable.
TEST_F(Download, ResumesAfterCutsAtRandomOffsets) {
  // Two hundred transfers, none of which stalls: the short stall time of the
  // other tests would break one off on a busy machine (it did under wine).
  timings.download.stall = std::chrono::seconds(10);
  std::string data = bytesOf(64 * 1024 + 17, 8);
  std::string digest = sha256Of(data);
  std::mt19937 rng(12345);
  int64_t cut = 0;
  be.on("GET", "/v.mp4", [&](const auto& req) {
    Reply r = testing::serveBytes(data, req);
    // The handler reads `cut` by reference, so the loop sets it before each call.
    r.cutAfter = cut;  // a cut of -1 serves the rest
    return r;
  });
  for (int i = 0; i < 100; ++i) {
    std::filesystem::remove(fsPath(dest()));
    // From 1 to one less than the size, so that the first transfer always brings something and
    // never everything.
    cut = std::uniform_int_distribution<int64_t>(1, static_cast<int64_t>(data.size()) - 1)(rng);
    Status got = get("/v.mp4", digest);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is(ErrorKind::Network)) << got.message();
    cut = -1;
    got = get("/v.mp4", digest);
    ASSERT_TRUE(got) << "cut " << i << ": " << got.message();
    ASSERT_EQ(readText(dest()), data);
  }
}

// hex() gives lower case, so the comparison with the expected text has to ignore case.
TEST_F(Download, AnUpperCaseDigestThatMatchesIsAccepted) {
  std::string data = bytesOf(10, 9);
  be.putFile("/v.mp4", data);
  std::string upper = sha256Of(data);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(get("/v.mp4", upper).ok());
}

// ---- limits of one download -------------------------------------------------

TEST_F(Download, AnEndlessBodyStopsAtTheCapAndLeavesNothing) {
  // With no length stated onHead cannot refuse, and onBody has to stop at the first piece that
  // would take the file past 1 MiB. That piece is not written, and the message names only the cap.
  be.on("GET", "/endless", [](const auto&) {
    Reply r = Reply::text(200, std::string(64 * 1024, 'z'));
    r.noContentLength = true;
    r.endless = true;
    return r;
  });
  DownloadLimits lim = downloadLimits();
  lim.maxBytes = kMiB;
  Status got = download({}, app.get(), be.url() + "/endless", "", dest(), "", memory, "x", lim);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "файл больше допустимых 1 МБ");
  EXPECT_FALSE(got.error().is(ErrorKind::Network));
  EXPECT_FALSE(exists(part()));
  EXPECT_FALSE(exists(dest()));
}

TEST_F(Download, AStatedLengthAboveTheCapFailsBeforeWriting) {
  // Ten gigabytes announced, and the server would go on sending.
  be.on("GET", "/huge", [](const auto&) {
    Reply r = Reply::text(200, std::string(64 * 1024, 'z'));
    r.declaredLength = 10'000'000'000;
    r.endless = true;
    return r;
  });
  // A partial file from before goes as well: its download can never be completed under this cap.
  writeText(part(), "an older partial file");
  DownloadLimits release = releaseDownloadLimits(std::chrono::minutes(30));
  release.timings = timings.download;
  Status got = download({}, app.get(), be.url() + "/huge", "", dest(), "", memory, "x", release);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "файл больше допустимых 512 МБ (сервер объявил 9537 МБ)");
  EXPECT_FALSE(got.error().is(ErrorKind::Network));
  EXPECT_FALSE(exists(part()));

  // A resume counts the bytes already held: 700 KiB held and 400 KiB to come
  // pass a cap of 1 MiB.
  std::string data = bytesOf(1100 * 1024, 13);
  be.putFile("/v.mp4", data);
  writeText(part(), data.substr(0, 700 * 1024));
  DownloadLimits lim = downloadLimits();
  lim.maxBytes = kMiB;
  got = download({}, app.get(), be.url() + "/v.mp4", "", dest(), "", memory, "x", lim);
  ASSERT_FALSE(got);
  // 700 KiB held and 400 KiB to come make 1100 KiB, which rounds up to 2 МБ. Without the held
  // bytes the 400 KiB would have passed.
  EXPECT_EQ(got.message(), "файл больше допустимых 1 МБ (сервер объявил 2 МБ)");
  EXPECT_EQ(*be.requestsTo("/v.mp4").at(0).header("Range"), "bytes=716800-");
  EXPECT_FALSE(exists(part()));
  // Exactly at the cap is allowed.
  lim.maxBytes = static_cast<int64_t>(data.size());
  EXPECT_TRUE(
      download({}, app.get(), be.url() + "/v.mp4", "", dest(), sha256Of(data), memory, "x", lim)
          .ok());
}

// 40 bytes at one per 100 ms take about 4 s. Each byte restarts the stall timer, so that never
// fires, and only the deadline of 1 s can end the transfer. Unlike a refusal for size or space,
// this keeps the partial file.
TEST_F(Download, ASlowServerIsCutOffAtTheDeadlineAndTheRestComesLater) {
  std::string data = bytesOf(40, 12);
  be.on("GET", "/slow", [&](const auto& req) {
    Reply r = testing::serveBytes(data, req);
    r.chunk = 1;
    r.pace = 100ms;  // each byte well within the stall time (300 ms)
    return r;
  });
  DownloadLimits lim = downloadLimits();
  lim.deadline = 1s;
  auto t0 = std::chrono::steady_clock::now();
  Status got =
      download({}, app.get(), be.url() + "/slow", "", dest(), sha256Of(data), memory, "x", lim);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "загрузка не уложилась в 1s, продолжу в следующий раз");
  EXPECT_FALSE(got.error().is(ErrorKind::Network));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  std::string held = readText(part());
  // About ten bytes are expected in a second; the low bound leaves room for a busy machine.
  EXPECT_GE(held.size(), 3u);
  EXPECT_LT(held.size(), data.size());
  EXPECT_EQ(held, data.substr(0, held.size()));

  // The deadline covers the wait for the headers too.
  be.on("GET", "/late", [](const auto&) {
    Reply r = Reply::text(200, "late");
    r.delayHead = 5s;
    return r;
  });
  lim.deadline = 300ms;
  t0 = std::chrono::steady_clock::now();
  // Another destination, so that the partial file of the slow transfer stays as it is for the
  // resume below. The stall timer is not running yet while the headers are awaited.
  got = download({}, app.get(), be.url() + "/late", "", video("2_ab.mp4"), "", memory, "x", lim);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message(), "загрузка не уложилась в 300ms, продолжу в следующий раз");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // The next attempt resumes where the deadline left off.
  be.clearHandlers();
  be.putFile("/slow", data);
  ASSERT_TRUE(get("/slow", sha256Of(data)).ok());
  EXPECT_EQ(*be.requestsTo("/slow").back().header("Range"), fmt::format("bytes={}-", held.size()));
  EXPECT_EQ(readText(dest()), data);
}

// Each row states the disk and the file. With 1 MiB + 300 KiB free and 1 MiB reserved, 200 KiB fit
// and 400 KiB do not. With a stated length the refusal comes before any byte is written. Without
// one, the pieces are written until about 300 KiB are used up, unless the disk is below its
// reserve from the start, which onHead already finds.
TEST_F(Download, TheDestinationsDiskKeepsItsReserve) {
  constexpr int64_t kKiB = 1024;
  struct Case {
    const char* name;
    int64_t size;
    bool stated;  // the reply carries the length
    int64_t capacity, available;
    int64_t reserve;
    int percent;
    std::string message;  // "" when it fits; a prefix when the length is not stated
  } cases[] = {
      {"stated, fits", 200 * kKiB, true, 100 * kMiB, kMiB + 300 * kKiB, kMiB, 0, ""},
      {"stated, too large", 400 * kKiB, true, 100 * kMiB, kMiB + 300 * kKiB, kMiB, 0,
       "мало места на диске: нужно 2 МБ, свободно 1 МБ"},
      {"unstated, runs out on the way", 400 * kKiB, false, 100 * kMiB, kMiB + 300 * kKiB, kMiB, 0,
       "мало места на диске: нужно "},
      {"unstated, below the reserve from the start", 10 * kKiB, false, 100 * kMiB, 900 * kKiB, kMiB,
       0, "мало места на диске: нужно 1 МБ, свободно 0 МБ"},
      // A small disk: a tenth of 5 MiB (512 KiB) is kept instead of 1 MiB.
      {"a tenth of a small disk, fits", 400 * kKiB, true, 5 * kMiB, kMiB, kMiB, 10, ""},
      {"a tenth of a small disk, too large", 600 * kKiB, true, 5 * kMiB, kMiB, kMiB, 10,
       "мало места на диске: нужно 2 МБ, свободно 1 МБ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fsPath(dest()));
    // The server answers 200, so these 21 bytes are truncated before the disk is looked at. In the
    // last row that matters: exactly 1 MiB is free, and with the old bytes still counted the
    // message would say 0 МБ.
    writeText(part(), "an older partial file");
    std::string data = bytesOf(static_cast<size_t>(c.size), 14);
    be.clearHandlers();
    be.on("GET", "/v.mp4", [&](const auto&) {
      Reply r = Reply::text(200, data);
      r.noContentLength = !c.stated;
      r.chunk = 16 * 1024;
      return r;
    });
    DownloadLimits lim = downloadLimits();
    lim.reserveBytes = c.reserve;
    lim.reservePercent = c.percent;
    int looks = 0;
    // Like a real disk: what the partial file takes is no longer free.
    lim.diskSpace = [&](const std::string& folder) -> Result<os::DiskSpace> {
      ++looks;
      // The guard must ask about the folder of the destination, as other folders may be on another
      // disk.
      EXPECT_EQ(fsPath(folder), fsPath(videos()));
      std::error_code ec;
      auto held = std::filesystem::file_size(fsPath(part()), ec);
      return os::DiskSpace{c.capacity, c.available - (ec ? 0 : static_cast<int64_t>(held))};
    };
    Status got =
        download({}, app.get(), be.url() + "/v.mp4", "", dest(), sha256Of(data), memory, "x", lim);
    EXPECT_GE(looks, 1);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << got.message();
      EXPECT_EQ(readText(dest()), data);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message().rfind(c.message, 0), 0u) << got.message();
    // The whole file's size goes with the refusal when the server stated it.
    EXPECT_TRUE(got.error().is(ErrorKind::NoRoom));
    // The whole size, not just the part that did not fit; 0 stands for a length that was not
    // stated.
    EXPECT_EQ(got.error().roomNeeded, c.stated ? c.size : 0);
    EXPECT_FALSE(exists(part()));
    EXPECT_FALSE(exists(dest()));
  }
}

// With no diskSpace function set, the guard asks the system about the real folder. A reserve of
// 2^60 bytes must be refused there and one of a single byte accepted.
TEST_F(Download, TheReserveIsCheckedOnTheRealDisk) {
  be.putFile("/v.mp4", "bytes");
  DownloadLimits lim = downloadLimits();
  lim.reserveBytes = int64_t{1} << 60;  // more than any disk holds
  Status got = download({}, app.get(), be.url() + "/v.mp4", "", dest(), "", memory, "x", lim);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.message().rfind("мало места на диске: ", 0), 0u) << got.message();
  lim.reserveBytes = 1;
  EXPECT_TRUE(download({}, app.get(), be.url() + "/v.mp4", "", dest(), "", memory, "x", lim).ok());

  // A disk that cannot be asked does not stop the download; that is logged.
  lim.reserveBytes = kMiB;
  lim.diskSpace = [](const std::string&) -> Result<os::DiskSpace> {
    return Error{"no such device"};
  };
  std::filesystem::remove(fsPath(dest()));
  EXPECT_TRUE(download({}, app.get(), be.url() + "/v.mp4", "", dest(), "", memory, "x", lim).ok());
  // Logged once although the guard is asked for the head and again for the body: the failed look
  // switches it off for the rest of the download.
  EXPECT_EQ(
      logs.count("свободное место на диске не узнать (no such device) — загружаю без проверки"), 1);
}

// The download window closes during a transfer: the transfer pauses there,
// the partial file stays, and the next download goes on from it by range.
TEST_F(Download, AClosingWindowPausesTheTransferForAResume) {
  // The first request gets a part of the file and then nothing until the
  // window has closed, however long the connection took to open.
  std::string data = bytesOf(512 * 1024, 21);
  // Atomic because the server's handler counts here from outside the test's own code.
  std::atomic<int> asked{0};
  be.on("GET", "/v.mp4", [&](const auto& req) {
    Reply r = testing::serveBytes(data, req);
    r.chunk = 16 * 1024;
    // Only the first request stalls, after 128 of 512 KiB and for longer than the window of 2 s;
    // the resuming one is served to the end.
    if (asked++ == 0) {
      r.stallAt = 128 * 1024;
      r.stallFor = 10s;
    }
    return r;
  });
  DownloadLimits lim = downloadLimits();
  lim.windowLeft = 2s;
  lim.timings.stall = 10s;  // the held transfer is not broken off first
  Status got =
      download({}, app.get(), be.url() + "/v.mp4", "", dest(), sha256Of(data), memory, "x", lim);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::WindowClosed));
  EXPECT_FALSE(got.error().is(ErrorKind::Network));
  EXPECT_EQ(got.message(), "окно загрузки закрылось — докачаю в следующем");
  std::error_code ec;
  auto held = static_cast<int64_t>(std::filesystem::file_size(fsPath(part()), ec));
  ASSERT_FALSE(ec);
  EXPECT_GT(held, 0);
  EXPECT_LT(held, static_cast<int64_t>(data.size()));

  be.clearRequests();
  // 0 means no window, so the second download may run to its end.
  lim.windowLeft = 0ms;
  EXPECT_TRUE(
      download({}, app.get(), be.url() + "/v.mp4", "", dest(), sha256Of(data), memory, "x", lim)
          .ok());
  EXPECT_EQ(readText(dest()), data);
  ASSERT_EQ(be.requests().size(), 1u);
  // The range must begin exactly at the size that the paused partial file had.
  EXPECT_EQ(rangeStart(be.requests()[0]), held);
}
}  // namespace
}  // namespace kp
