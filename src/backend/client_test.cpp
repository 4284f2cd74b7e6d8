/*
 * Runs the API client against the fixture's backend, and the text and URL helpers against fixed
 * examples. Requests go through apiDo, mostly with a small record, Echo, whose JSON fields are
 * registered before the first test that decodes it. The failure tests check status, kind and
 * message together, and that the caller's record is left alone. The status tests call setNet and
 * noLink on the fixture's app, then read back the stored state and the log lines.
 */
#include "backend/client.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/globals.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/names.h"
#include "testing/backend_fixture.h"

namespace kp {
namespace {

using testing::BackendTest;
using testing::Reply;

struct Echo {
  std::string a;
  int64_t n = 0;
};

}  // namespace
}  // namespace kp

// The unnamed namespace is closed first because a specialisation must be declared in a namespace
// that encloses its template. It has to come before the first apiDo with an Echo, which
// instantiates the decoder.
template <>
struct kp::json::Fields<kp::Echo> {
  static constexpr auto list = std::make_tuple(field("a", &Echo::a), field("n", &Echo::n));
};

namespace kp {
namespace {

using ApiClient = BackendTest;

TEST_F(ApiClient, RequestCarriesTheHeadersInOrderAndTheSortedForm) {
  // The reply carries a field that Echo does not list, and decoding must still succeed.
  be.on("POST", "/api/x", [](const auto&) { return Reply::json(R"({"a":"yes","n":7,"extra":1})"); });
  // The names are out of order and the values hold a space, a slash and an ampersand, so the
  // expected body proves both the sorting and the escapes: +, %2F and %26.
  FormFields form = {{"pairing_code", "12 34"}, {"device_id", "linux-box/1&"}};
  Echo out;
  Status r = apiDo({}, "POST", be.url() + "/api/x", "tok", &form, &out);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(out.a, "yes");
  EXPECT_EQ(out.n, 7);
  auto req = be.requests().at(0);
  EXPECT_EQ(req.body, "device_id=linux-box%2F1%26&pairing_code=12+34");
  // Host, Content-Length and Connection are not set by apiHeaders, so they are left out before the
  // order is compared.
  std::vector<std::pair<std::string, std::string>> mine;
  for (const auto& h : req.headers)
    if (h.first != "Host" && h.first != "Content-Length" && h.first != "Connection") mine.push_back(h);
  std::vector<std::pair<std::string, std::string>> want = {
      {"User-Agent", globals().userAgent},
      {"Accept", "application/json"},
      {"X-Player-Platform", std::string(names::kPlatformHeader)},
      {"X-Player-Version", globals().version},
      {"X-Player-Install", "auto"},
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"X-Api-Key", "tok"},
  };
  EXPECT_EQ(mine, want);

  // Without a key and a form neither header is sent.
  ASSERT_TRUE(apiDo({}, "POST", be.url() + "/api/x", "", nullptr, &out).ok());
  auto bare = be.requests().at(1);
  EXPECT_FALSE(bare.header("X-Api-Key").has_value());
  EXPECT_FALSE(bare.header("Content-Type").has_value());
}

TEST_F(ApiClient, FailuresGiveTheStatusAndTheTexts) {
  // Grows to 200 bytes, which is 100 letters. Behind the single x of its table row the last letter
  // takes bytes 199 and 200, counted from zero, so the cut at 200 steps back to 199: the x and 198
  // bytes, or 99 letters.
  std::string russian;
  while (russian.size() < 199) russian += "ж";  // two bytes each: byte 200 cuts a letter
  // The rows with status 200 fail in decoding: empty, broken off, wrong type, not an object, and a
  // body of over 9 MiB, which is more than the 8 MiB of kMaxReplyBody. Their messages are checked
  // by prefix only, because the rest is the decoder's own text.
  struct Case {
    Reply reply;
    int status;
    std::string message;  // exact, or the prefix when prefix is set
    bool prefix = false;
  } cases[] = {
      {Reply::text(503, ""), 503, "HTTP 503: "},
      {Reply::text(500, "  " + std::string(300, 'e') + "  "), 500, "HTTP 500: " + std::string(198, 'e')},
      {Reply::text(502, "\n  oops\r\n"), 502, "HTTP 502: oops"},
      {Reply::text(500, "line one\nline two"), 500, "HTTP 500: line one line two"},
      {Reply::text(500, "x" + russian), 500, "HTTP 500: x" + russian.substr(0, 198)},
      {Reply::json(""), 200, "непонятный ответ сервера: ", true},
      {Reply::json("{\"a\":"), 200, "непонятный ответ сервера: ", true},
      {Reply::json("{\"n\":\"seven\"}"), 200, "непонятный ответ сервера: ", true},
      {Reply::json("[1,2]"), 200, "непонятный ответ сервера: ", true},
      {Reply::json("{\"a\":\"" + std::string(9 * 1024 * 1024, 'a') + "\"}"), 200, "непонятный ответ сервера: ",
       true},
  };
  for (auto& c : cases) {
    // Each case answers on the same path, so the previous handler goes first.
    be.clearHandlers();
    be.on("GET", "/api/x", [&](const auto&) { return c.reply; });
    Echo out;
    // apiDo decodes into a temporary and moves it out only on success, so this value must survive
    // each failure, including bodies that break off halfway.
    out.a = "untouched";
    Status r = apiDo({}, "GET", be.url() + "/api/x", "", nullptr, &out);
    ASSERT_FALSE(r.ok());
    // A 200 reply that did not decode keeps its status beside the kind.
    EXPECT_EQ(r.error().httpStatus, c.status);
    EXPECT_EQ(r.error().kind, c.status == 200 ? ErrorKind::Parse : ErrorKind::HttpStatus);
    if (c.prefix)
      EXPECT_TRUE(startsWith(r.message(), c.message)) << r.message().substr(0, 200);
    else
      EXPECT_EQ(r.message(), c.message);
    // Sanitising again changes nothing only when the message is already valid UTF-8, which would
    // expose a letter split by the cut.
    EXPECT_EQ(sanitizeUtf8(r.message()), r.message());
    EXPECT_EQ(out.a, "untouched");
  }
}

TEST_F(ApiClient, NoReplyIsStatusZero) {
  be.on("GET", "/api/drop", [](const auto&) {
    Reply r;
    // Two ways to get no reply are tried: a dropped connection here, and a stopped server below.
    // Both must give Network with status 0.
    r.dropConnection = true;
    return r;
  });
  // The type is spelled out because it cannot be deduced from a null destination. With null, apiDo
  // passes on an empty decoder.
  Status r = apiDo<Echo>({}, "GET", be.url() + "/api/drop", "", nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Network));
  EXPECT_EQ(r.error().httpStatus, 0);
  // The port is saved before the stop, so that the next request goes to the address the server has
  // just left.
  uint16_t port = be.port();
  be.stop();
  r = apiDo<Echo>({}, "GET", "http://127.0.0.1:" + std::to_string(port) + "/api/x", "", nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Network));
  EXPECT_EQ(r.error().httpStatus, 0);
}

TEST(ShortErr, CutsLongMessages) {
  // 100 + 2 + 18 bytes make 120, the longest message that is kept whole despite its ": ".
  std::string m120 = std::string(100, 'a') + ": " + std::string(18, 'b');
  ASSERT_EQ(m120.size(), 120u);
  EXPECT_EQ(shortErr(m120), m120);
  // 50 + 5 + 66 bytes make 121, one over the limit. There are two separators, and only what
  // follows the last one stays.
  std::string m121 = std::string(50, 'a') + ": x: " + std::string(66, 'c');
  ASSERT_EQ(m121.size(), 121u);
  EXPECT_EQ(shortErr(m121), std::string(66, 'c'));
  // With no separator there is no tail to take, so the plain cut at 160 bytes applies.
  EXPECT_EQ(shortErr(std::string(200, 'z')), std::string(160, 'z') + "…");
  // A cut never splits a letter, and the result is one line.
  std::string ru;
  // Two bytes each, 200 in all. After the x each letter starts at an odd offset, so byte 160 is
  // inside a letter and the cut falls back to 159: the x and 79 letters, or 158 bytes.
  for (int i = 0; i < 100; ++i) ru += "щ";
  std::string cut = shortErr("x" + ru);
  EXPECT_EQ(cut, "x" + ru.substr(0, 158) + "…");
  EXPECT_EQ(shortErr("a\nb\tc"), "a b c");
  EXPECT_EQ(shortErr("bad \xff byte"), sanitizeUtf8("bad \xff byte"));
}

TEST(ResolveURL, TheRulesForMediaLinks) {
  struct Case {
    const char* server;
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://192.0.2.10", "http://127.0.0.1:8000/media/1.mp4", "https://192.0.2.10/media/1.mp4"},
      {"https://192.0.2.10", "http://0.0.0.0/x.mp4", "https://192.0.2.10/x.mp4"},
      {"https://192.0.2.10", "http://localhost/a?b=1#c", "https://192.0.2.10/a?b=1#c"},
      {"https://192.0.2.10", "/media/1.mp4", "https://192.0.2.10/media/1.mp4"},
      {"https://192.0.2.10", "media/1.mp4", "https://192.0.2.10/media/1.mp4"},
      {"https://192.0.2.10", "https://198.51.100.7/1.mp4", "https://198.51.100.7/1.mp4"},
      {"https://192.0.2.10:8443", "http://127.0.0.1/1.mp4", "https://192.0.2.10:8443/1.mp4"},
      {"http://localhost:8000", "http://127.0.0.1:9000/1.mp4", "http://127.0.0.1:9000/1.mp4"},
      {"http://127.0.0.1:8000", "http://localhost:9000/1.mp4", "http://localhost:9000/1.mp4"},
      {"http://0.0.0.0:8000", "http://127.0.0.1:9000/1.mp4", "http://0.0.0.0:8000/1.mp4"},
      {"http://LOCALHOST:8000", "http://127.0.0.1:9000/1.mp4", "http://LOCALHOST:8000/1.mp4"},
      {"https://192.0.2.10/sub", "/media/1.mp4", "https://192.0.2.10/media/1.mp4"},
      {"https://192.0.2.10/sub", "media/1.mp4", "https://192.0.2.10/sub/media/1.mp4"},
      {"https://192.0.2.10/sub", "", "https://192.0.2.10/sub/"},
      {"https://192.0.2.10/sub", "../up.mp4", "https://192.0.2.10/up.mp4"},
      {"https://192.0.2.10", "http://[::1", "http://[::1"},
      // A network-path link keeps its host and takes the server's scheme.
      {"https://192.0.2.10", "//cdn.example/x.mp4", "https://cdn.example/x.mp4"},
      {"http://192.0.2.10:8080/sub", "//cdn.example:9000/a/../x.mp4?q=1#f",
       "http://cdn.example:9000/x.mp4?q=1#f"},
      {"https://192.0.2.10", "//127.0.0.1:8000/x.mp4", "https://192.0.2.10/x.mp4"},
      {"http://localhost:8000", "//127.0.0.1:9000/x.mp4", "http://127.0.0.1:9000/x.mp4"},
      {"http://bad host", "x.mp4", "x.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveURL(c.server, c.ref), c.want) << c.server << " + " << c.ref;
}

TEST(ResolveURL, ReferenceResolutionFollowsTheRfcExamples) {
  // This calls resolveReference directly, without the host rules of resolveURL. The base has no
  // final slash, so a relative name replaces its last segment, d;p, and each ".." removes one more
  // directory.
  auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},           {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},            {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"}, {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},     {"./", "http://a/b/c/"},         {"..", "http://a/b/"},
      {"../", "http://a/b/"},     {"../g", "http://a/b/g"},        {"../..", "http://a/"},
      {"../../", "http://a/"},    {"../../g", "http://a/g"},
  };
  for (const auto& c : cases) {
    auto ref = parseUrl(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref;
    EXPECT_EQ(resolveReference(*base, *ref).toString(), c.want) << c.ref;
  }
}

using NetStatus = BackendTest;

TEST_F(NetStatus, SetNetLogsNewTextsOnce) {
  setNet(*app, true, "Сервер ответил ошибкой 500");
  // The repeat equals the stored error, so it must add no second line.
  setNet(*app, true, "Сервер ответил ошибкой 500");
  EXPECT_EQ(logs.count("Сервер ответил ошибкой 500"), 1);
  EXPECT_TRUE(online());
  setNet(*app, false, "");
  EXPECT_EQ(lastError(), "");
  EXPECT_FALSE(online());
  // Clearing the error logged nothing, so the first message is still the only line.
  EXPECT_EQ(logs.lines().size(), 1u);
  setNet(*app, true, "two\nlines");
  EXPECT_EQ(lastError(), "two lines");
}

TEST_F(NetStatus, NoLinkLogsTheStartOfARun) {
  // Only the first call finds another text stored. The log gets the cause, while the stored error
  // is the fixed text.
  for (int i = 0; i < 3; ++i) noLink(*app, "dial tcp: refused");
  EXPECT_EQ(logs.count("нет связи с сервером: dial tcp: refused"), 1);
  EXPECT_FALSE(online());
  EXPECT_EQ(lastError(), "Нет связи с сервером");
}

}  // namespace
}  // namespace kp

namespace kp {
namespace {

TEST_F(ApiClient, ABackendThatStoppedIsNoReplyAtOnce) {
  be.putFile("/m.mp4", std::string(100000, 'm'));
  http::Request req;
  req.url = be.url() + "/m.mp4";
  http::Response res;
  std::string body;
  // A download and then two API calls succeed in reaching the backend before it stops, so any
  // connection that either client keeps for reuse is stale by the last request.
  ASSERT_TRUE(http::fetch(http::Client::Download, req, {}, &res, &body, 1 << 20).ok());
  be.setPlaylist("L", R"({"videos":[]})");
  for (int i = 0; i < 2; ++i) {
    Status unknown =
        apiDo<Echo>({}, "GET", be.url() + "/api/pairing/status/1", "", nullptr, nullptr);
    ASSERT_EQ(unknown.error().httpStatus, 404);
  }
  be.stop();
  auto t0 = std::chrono::steady_clock::now();
  Status r = apiDo<Echo>({}, "GET", be.url() + "/api/x", "", nullptr, nullptr);
  EXPECT_TRUE(r.error().is(ErrorKind::Network));
  // The bound tells a prompt failure from one that merely ran into a long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kp
