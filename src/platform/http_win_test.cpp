// TLS of the WinHTTP clients. The TLS server is started by the Linux suite
// (openssl s_server with a certificate no authority signed), which then runs
// this test under wine with the server's address in KP_TEST_TLS_URL.
#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/os.h"

namespace kp {
namespace {

TEST(HttpTlsWin, CertificatesAreVerifiedTheSystemsWay) {
  auto url = os::getEnv("KP_TEST_TLS_URL");
  if (!url || url->empty()) GTEST_SKIP() << "runs from the Linux suite, which starts the TLS server";
  for (auto c : {http::Client::Api, http::Client::Download, http::Client::Short}) {
    http::Request req;
    req.url = *url;
    http::Response res;
    Status st = http::perform(c, req, {}, &res);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(res.status, 0);
    // Windows reports the refused certificate as a secure failure; wine's
    // secure channel ends the handshake with a channel error instead.
    EXPECT_NE(st.message().find(": TLS "), std::string::npos) << st.message();
  }
}

}  // namespace
}  // namespace kp
