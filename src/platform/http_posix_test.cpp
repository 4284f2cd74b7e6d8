// The libcurl clients: TLS against a real TLS server (openssl s_server with a
// certificate made for the test, which no authority of the system signed),
// and the idle limit of kept-alive connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/http.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "testing/fake_player_server.h"
#include "testing/loopback_server.h"
#include "testing/testutil.h"
#include "testing/x_server_posix.h"

namespace kp {
namespace {

using namespace std::chrono_literals;

class SelfSignedServer {
 public:
  // False when this machine has no openssl to make the server with.
  bool start(uint16_t port) {
    std::string openssl = os::searchPath("openssl");
    if (openssl.empty()) return false;
    auto made = os::runCaptured(
        openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_.file("key.pem"),
                  "-out", dir_.file("cert.pem"), "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1", "-days", "2"});
    if (!made || made->exitCode != 0) return false;
    auto child = os::ChildProcess::start(
        openssl, {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                  dir_.file("cert.pem"), "-key", dir_.file("key.pem"), "-www", "-quiet"});
    if (!child) return false;
    child_ = std::move(*child);
    return true;
  }

 private:
  testing::TempDir dir_;
  os::ChildProcess child_;
};

// The server, started once for the suite and answering TLS before the
// first test; without openssl there is no server and the tests skip.
class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uint16_t port = testing::freeTestPort();
    ASSERT_NE(port, 0);
    server_ = std::make_unique<SelfSignedServer>();
    if (!server_->start(port)) return;
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    // The server speaks TLS once it listens: a plain exchange that fails at
    // the handshake (not at the connection) says so.
    for (int i = 0; i < 50; ++i) {
      http::Request req;
      req.url = url;
      http::Response res;
      Status st = http::perform(http::Client::Api, req, {}, &res);
      if (st.message().find("onnect") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    url_ = url;
  }
  static void TearDownTestSuite() {
    server_.reset();
    url_.reset();
  }
  void SetUp() override {
    if (!url_) GTEST_SKIP() << "openssl cannot make a test server here";
  }
  static const std::string& url() { return *url_; }

 private:
  static inline std::unique_ptr<SelfSignedServer> server_;
  static inline std::optional<std::string> url_;
};

TEST_F(HttpTls, CertificatesAreVerifiedTheSystemsWay) {
  // Every client refuses the certificate no authority signed.
  for (auto c : {http::Client::Api, http::Client::Download, http::Client::Short}) {
    http::Request req;
    req.url = url();
    http::Response res;
    Status st = http::perform(c, req, {}, &res);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(st.message().find("certificate"), std::string::npos) << st.message();
  }
}

// The Windows build's WinHTTP clients, under wine, against the same server.
TEST_F(HttpTls, WindowsBuildUnderWineRefusesItToo) {
  auto exe = os::getEnv("KP_TEST_WINDOWS_TESTS");
  if (!exe || exe->empty())
    GTEST_SKIP() << "KP_TEST_WINDOWS_TESTS does not name the Windows kovalendra_tests.exe";
  auto r = testing::runProgram({"wine", *exe, "--gtest_filter=HttpTlsWin.*"},
                               {"WINEDEBUG=-all", "KP_TEST_TLS_URL=" + url()});
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_NE(r.second.find("[  PASSED  ] 1 test"), std::string::npos) << r.second;
  EXPECT_EQ(r.second.find("SKIPPED"), std::string::npos) << r.second;
}

// The download client's idle limit, shortened. (WinHTTP keeps it by closing
// the session; wine shares one connection pool between sessions, so this is
// watched on Linux only.)
TEST(HttpClient, KeptAliveConnectionsAreNotUsedAfterTheIdleLimit) {
  testing::LoopbackServer server(200, "ok");
  http::detail::Exchange ex;
  ex.client = http::Client::Download;
  ex.method = "GET";
  ex.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/clip.mp4";
  ex.idleClose = 1s;
  auto once = [&] {
    std::string body;
    Status st = http::detail::performOnce(
        ex, {}, [](int status, std::vector<http::Header>) { return status == 200; },
        [&](std::string_view d) {
          body.append(d);
          return true;
        });
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(body, "ok");
  };
  once();
  once();  // at once: the same connection
  EXPECT_EQ(server.connections(), 1);
  std::this_thread::sleep_for(2100ms);
  once();  // idle for longer than the limit: a new one
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace kp
