// The HTTP clients against a real server on 127.0.0.1 (the same tests run
// the libcurl client on Linux and the WinHTTP client under wine).
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/os.h"
#include "testing/fake_backend.h"
#include "testing/loopback_server.h"
#include "testing/testutil.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::FakeBackend;
using testing::Reply;
using SteadyClock = std::chrono::steady_clock;

// Clears the proxy variables so that no test depends on the machine's.
void noProxies(EnvGuard& env) {
  // Both spellings are cleared, because the upper-case name is tried first and would hide a
  // lower-case one set by a test.
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
    env.set(n, std::nullopt);
}

std::vector<std::string> headerNames(const testing::RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) out.push_back(k);
  return out;
}

// The fourth header is marked as bound to its origin. On a request without redirects it has to be
// sent like the others.
TEST(HttpClient, SendsHeadersInOrderAndNothingElseOfItsOwnChoosing) {
  FakeBackend be;
  be.on("POST", "/echo", [](const auto& req) { return Reply::text(201, "got " + req.body); });
  http::Request req;
  req.method = "POST";
  req.url = be.url() + "/echo";
  req.headers = {{"User-Agent", "UA/1"}, {"X-First", "1"}, {"Content-Type", "text/plain"}, {"X-Api-Key", "k", true}};
  req.body = "hello";
  http::Response res;
  std::string body;
  ASSERT_TRUE(http::fetch(http::Client::Api, req, {}, &res, &body, 1000).ok());
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(body, "got hello");
  // "got hello" is nine bytes, read from the reply's Content-Length.
  EXPECT_EQ(res.contentLength, 9);
  auto got = be.requests().at(0);
  EXPECT_EQ(*got.header("X-Api-Key"), "k");
  // libcurl would add an Accept header by default; the client has to suppress it.
  EXPECT_FALSE(got.header("Accept").has_value());
  EXPECT_FALSE(got.header("Cookie").has_value());
  // The caller's headers keep their order among whatever the client adds.
  std::vector<std::string> mine;
  // Only the caller's own names are kept before comparing, so headers such as Host may stand
  // anywhere.
  for (const auto& n : headerNames(got))
    if (n == "User-Agent" || n == "X-First" || n == "Content-Type" || n == "X-Api-Key") mine.push_back(n);
  EXPECT_EQ(mine, (std::vector<std::string>{"User-Agent", "X-First", "Content-Type", "X-Api-Key"}));
}

// Covers CR LF, a lone LF, a lone CR and a NUL. perform checks the headers before the first
// exchange, so the backend must see no request and the status stays 0.
TEST(HttpClient, AHeaderValueWithALineBreakIsRefusedUnsent) {
  FakeBackend be;
  const std::vector<std::string> values = {"tok\r\nX-Injected: yes", "tok\nX-Injected: yes",
                                           "tok\rX", std::string("a\0b", 3)};
  for (const std::string& value : values) {
    http::Request req;
    req.url = be.url() + "/x";
    req.headers = {{"User-Agent", "UA/1"}, {"X-Api-Key", value, true}};
    http::Response res;
    std::string body;
    Status st = http::fetch(http::Client::Api, req, {}, &res, &body, 1000);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(res.status, 0);
  }
  EXPECT_TRUE(be.requests().empty());
  // A tab is a character of a value like any other.
  http::Request req;
  req.url = be.url() + "/x";
  req.headers = {{"X-Note", "a\tb"}};
  http::Response res;
  ASSERT_TRUE(http::fetch(http::Client::Api, req, {}, &res, nullptr, 0).ok());
  // The path has no handler, so the 404 shows that the request did reach the backend. The null
  // body makes fetch stop at the first piece and still succeed.
  EXPECT_EQ(res.status, 404);
}

// Two things count as success here: a 503, because a reply with any status is a completed
// exchange, and a body cut off at the limit. Of the 100000 bytes exactly 64 are kept, even when
// the first piece is larger.
TEST(HttpClient, FetchKeepsAtMostTheLimitAndReportsTheStatusOfErrors) {
  FakeBackend be;
  be.on("GET", "/big", [](const auto&) { return Reply::text(503, std::string(100000, 'x')); });
  http::Request req;
  req.url = be.url() + "/big";
  http::Response res;
  std::string body;
  ASSERT_TRUE(http::fetch(http::Client::Short, req, {}, &res, &body, 64).ok());
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(body, std::string(64, 'x'));
}

// The two backends share a host but listen on different ports, which makes them different origins.
// The key must follow the relative redirect, stay behind on the one to the other port, and the
// redirect to a file URL must be refused.
TEST(HttpClient, RedirectsKeepTheCredentialOnlyOnItsOrigin) {
  EnvGuard env;
  noProxies(env);
  FakeBackend home, other;
  other.putFile("/v.mp4", "video");
  home.putFile("/local.mp4", "local");
  home.on("GET", "/same", [](const auto&) {
    Reply r = Reply::text(302, "");
    // A relative Location, which perform has to resolve against the URL of the request.
    r.headers.push_back({"Location", "/local.mp4"});
    return r;
  });
  home.on("GET", "/away", [&](const auto&) {
    Reply r = Reply::text(307, "");
    r.headers.push_back({"Location", other.url() + "/v.mp4"});
    return r;
  });
  home.on("GET", "/file", [](const auto&) {
    Reply r = Reply::text(302, "");
    r.headers.push_back({"Location", "file:///etc/hostname"});
    return r;
  });
  // Each call sends one ordinary header and one bound to its origin, so a test can tell which of
  // them survived the redirect.
  auto get = [&](const std::string& path, std::string* body) {
    http::Request req;
    req.url = home.url() + path;
    req.headers = {{"User-Agent", "UA/1"}, {"X-Api-Key", "secret", true}};
    http::Response res;
    Status st = http::fetch(http::Client::Download, req, {}, &res, body, 1000);
    return std::make_pair(st, res);
  };
  std::string body;
  auto [st1, res1] = get("/same", &body);
  ASSERT_TRUE(st1.ok()) << st1.message();
  EXPECT_EQ(body, "local");
  EXPECT_EQ(*home.requestsTo("/local.mp4").at(0).header("X-Api-Key"), "secret");

  auto [st2, res2] = get("/away", &body);
  ASSERT_TRUE(st2.ok()) << st2.message();
  EXPECT_EQ(body, "video");
  // The response names the URL of the last hop, not the one first asked for.
  EXPECT_EQ(res2.url, other.url() + "/v.mp4");
  auto away = other.requestsTo("/v.mp4").at(0);
  EXPECT_FALSE(away.header("X-Api-Key").has_value());
  // Headers that are not bound to an origin go along to the new host.
  EXPECT_EQ(*away.header("User-Agent"), "UA/1");

  auto [st3, res3] = get("/file", &body);
  EXPECT_FALSE(st3.ok());
  // checkUrl refuses the scheme at the second hop, before any exchange is made for it.
  EXPECT_NE(st3.message().find("unsupported protocol scheme"), std::string::npos) << st3.message();
}

// The /done handler echoes the body it received, so "body=" proves that it was empty. The
// Content-Type has to go with the body it described.
TEST(HttpClient, SeeOtherTurnsAPostIntoAGetWithoutBody) {
  FakeBackend be;
  be.on("POST", "/form", [](const auto&) {
    Reply r = Reply::text(303, "");
    r.headers.push_back({"Location", "/done"});
    return r;
  });
  be.on("GET", "/done", [](const auto& req) { return Reply::text(200, "body=" + req.body); });
  http::Request req;
  req.method = "POST";
  req.url = be.url() + "/form";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "a=1";
  http::Response res;
  std::string body;
  ASSERT_TRUE(http::fetch(http::Client::Api, req, {}, &res, &body, 100).ok());
  EXPECT_EQ(body, "body=");
  EXPECT_FALSE(be.requestsTo("/done").at(0).header("Content-Type").has_value());
}

// The first reply sets a cookie, and the second request is the one that would carry it if the
// client stored any. Both run on one thread, so they share that thread's connection cache under
// libcurl.
TEST(HttpClient, NoCookiesAreKept) {
  FakeBackend be;
  be.on("GET", "/set", [](const auto&) {
    Reply r = Reply::text(200, "ok");
    r.headers.push_back({"Set-Cookie", "session=abc; Path=/"});
    return r;
  });
  http::Request req;
  req.url = be.url() + "/set";
  http::Response res;
  ASSERT_TRUE(http::fetch(http::Client::Api, req, {}, &res, nullptr, 0).ok());
  ASSERT_TRUE(http::fetch(http::Client::Api, req, {}, &res, nullptr, 0).ok());
  for (const auto& r : be.requests()) EXPECT_FALSE(r.header("Cookie").has_value());
}

// The reply starts and then stalls for 30 s, while the token is stopped after 300 ms. Ending
// within 1500 ms shows that the stop ended the exchange and not the end of the stall.
TEST(HttpClient, TheStopTokenEndsAStalledExchangeAtOnce) {
  FakeBackend be;
  be.on("GET", "/stall", [](const auto&) {
    Reply r = Reply::text(200, std::string(1000, 'x'));
    r.stallAt = 10;
    r.stallFor = 30s;
    return r;
  });
  std::stop_source src;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    src.request_stop();
  });
  http::Request req;
  req.url = be.url() + "/stall";
  http::Response res;
  std::string body;
  auto t0 = SteadyClock::now();
  Status st = http::fetch(http::Client::Download, req, src.get_token(), &res, &body, 10000);
  auto took = SteadyClock::now() - t0;
  // Joined before the checks, since destroying a thread that is still joinable terminates the
  // program.
  canceller.join();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find(http::kCancelled), std::string::npos) << st.message();
  // The head had arrived before the stop, so its status is kept although the exchange failed.
  EXPECT_EQ(res.status, 200);
  EXPECT_LT(took, 1500ms);
}

// The backend holds the head back for 10 s, so both limits run out long before a reply. The lower
// bounds lie 50 ms and 100 ms under the limits to allow for timer slack, and the upper bounds
// leave room for a busy machine.
TEST(HttpClient, LimitsEndSlowExchanges) {
  FakeBackend be;
  be.on("GET", "/slowhead", [](const auto&) {
    Reply r = Reply::text(200, "late");
    r.delayHead = 10s;
    return r;
  });
  http::Request req;
  req.url = be.url() + "/slowhead";
  http::Response res;

  // The download client's wait for the reply headers.
  req.headerWait = 300ms;
  auto t0 = SteadyClock::now();
  Status st = http::perform(http::Client::Download, req, {}, &res);
  auto took = SteadyClock::now() - t0;
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("timeout awaiting response headers"), std::string::npos) << st.message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);

  // The short client's limit for the whole exchange.
  req.headerWait = 0ms;
  // With headerWait at zero the client's own value applies, which for Short is no limit, so only
  // its 1500 ms for the whole exchange can end this one.
  t0 = SteadyClock::now();
  st = http::perform(http::Client::Short, req, {}, &res);
  took = SteadyClock::now() - t0;
  EXPECT_FALSE(st.ok());
  // perform clears the response at its start, and no head came to fill it.
  EXPECT_EQ(res.status, 0);
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
}

// Covers two failures without a reply: a connection that is refused and a URL that does not pass
// checkUrl.
TEST(HttpClient, NobodyListening) {
  uint16_t port;
  {
    // The backend lives only for this block. Its port was free a moment ago, and nothing should be
    // listening there once it is gone.
    FakeBackend be;
    port = be.port();
  }
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
  http::Response res;
  Status st = http::perform(http::Client::Api, req, {}, &res);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(res.status, 0);
  req.url = "no scheme at all";
  EXPECT_FALSE(http::perform(http::Client::Api, req, {}, &res).ok());
}

// Names under .invalid do not resolve, so the reply can only have come through the proxy.
TEST(HttpClient, DownloadsGoThroughTheProxyOfTheEnvironment) {
  EnvGuard env;
  noProxies(env);
  FakeBackend proxy;
  // The absolute form of the target, with the default port or without.
  for (const char* target : {"http://media.invalid/clip.mp4", "http://media.invalid:80/clip.mp4"})
    proxy.on("GET", target, [](const auto&) { return Reply::text(200, "via proxy"); });
  env.set("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  http::Request req;
  req.url = "http://media.invalid/clip.mp4";
  http::Response res;
  std::string body;
  Status st = http::fetch(http::Client::Download, req, {}, &res, &body, 100);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(body, "via proxy");
  // A plain http request to a proxy names the full URL in its request line, not just the path.
  EXPECT_EQ(proxy.requests().at(0).target.rfind("http://media.invalid", 0), 0u);
}

TEST(HttpClient, HttpsGoesThroughTheProxyAsATunnel) {
  EnvGuard env;
  noProxies(env);
  FakeBackend proxy;
  // The proxy refuses the tunnel, so the exchange fails before any TLS is spoken.
  proxy.on("CONNECT", "media.invalid:443", [](const auto&) { return Reply::text(403, "no tunnels"); });
  env.set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  http::Request req;
  req.url = "https://media.invalid/clip.mp4";
  http::Response res;
  Status st = http::perform(http::Client::Download, req, {}, &res);
  EXPECT_FALSE(st.ok());
  // The proxy was asked for a tunnel to the host and saw nothing of the
  // request itself: that goes inside the tunnel, encrypted.
  auto seen = proxy.requests();
  // Fatal on purpose: with an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.target, "media.invalid:443");
  }
}

// The download client's connect limit, shortened: a server that accepts the
// connection and never answers the TLS handshake.
TEST(HttpClient, AStalledHandshakeEndsAtTheConnectLimit) {
  // Calling performOnce directly allows a short connect limit in place of the client's 30 s, and
  // leaves the proxy variables out of the test.
  testing::LoopbackServer silent(0, "");
  http::detail::Exchange ex;
  ex.client = http::Client::Download;
  ex.method = "GET";
  ex.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/clip.mp4";
  ex.connectLimit = 700ms;
  auto t0 = SteadyClock::now();
  Status st = http::detail::performOnce(
      ex, {}, [](int, std::vector<http::Header>) { return true; }, [](std::string_view) { return true; });
  auto took = SteadyClock::now() - t0;
  EXPECT_FALSE(st.ok());
  // The TCP connection was made, so the limit has to cover the handshake as well and not only the
  // connect.
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 5s) << st.message();
}

// One spelling of each proxy variable is set, lower case for http and upper case for https, so
// both are covered.
TEST(HttpClient, ProxyChoiceFromTheEnvironment) {
  EnvGuard env;
  noProxies(env);
  env.set("http_proxy", "proxy.lan:3128");
  env.set("HTTPS_PROXY", "http://secure.lan:8443");
  // The entries differ in form on purpose: a plain name, a name with a leading space and dot, an
  // address, and a name with a port.
  env.set("no_proxy", "internal.example, .corp.example,10.1.2.3,svc.example:8080");
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://backend.example/api", "http://proxy.lan:3128"},
      {"https://backend.example/api", "http://secure.lan:8443"},
      {"http://internal.example/x", ""},
      {"http://a.internal.example/x", ""},
      {"http://corp.example/x", ""},
      {"http://b.corp.example/x", ""},
      {"http://10.1.2.3/x", ""},
      {"http://svc.example:8080/x", ""},
      {"http://svc.example:9090/x", "http://proxy.lan:3128"},
      {"http://127.0.0.1:17905/ping", ""},
      {"http://localhost/x", ""},
  };
  // A plain entry covers its subdomains, and one with a leading dot covers the bare name too. The
  // entry for port 8080 does not apply to 9090, and loopback hosts go direct without being listed.
  for (const auto& c : cases) EXPECT_EQ(http::proxyFromEnvironment(c.url), c.want) << c.url;
  // A lone asterisk turns the proxy off for the host that used it in the first case.
  env.set("no_proxy", "*");
  EXPECT_EQ(http::proxyFromEnvironment("http://backend.example/api"), "");
}

// Upper case in the host and a missing default port make no difference, while another scheme does.
// A relative reference has no origin and gives an empty string.
TEST(HttpClient, OriginOf) {
  EXPECT_EQ(http::originOf("https://Example.com/a"), "https://example.com:443");
  EXPECT_EQ(http::originOf("http://example.com:80/a"), "http://example.com:80");
  EXPECT_EQ(http::originOf("http://example.com:8080"), "http://example.com:8080");
  EXPECT_NE(http::originOf("http://example.com/"), http::originOf("https://example.com/"));
  EXPECT_EQ(http::originOf("/relative"), "");
}

}  // namespace
}  // namespace kp
