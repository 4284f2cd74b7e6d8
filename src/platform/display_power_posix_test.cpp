#include <gtest/gtest.h>

#include <filesystem>

#include "platform/display_power.h"
#include "testing/x_server_posix.h"

namespace kp {
namespace {

using testing::EnvGuard;
using testing::XServer;

// Neither Xvfb nor Xorg's dummy driver can switch a display: a real call must
// fail with its reason and leave the process and the server running.
TEST(DisplayPowerX, WithoutDPMSTheCallsFailWithTheirReason) {
  {
    EnvGuard env("DISPLAY", std::nullopt);
    Status s = os::setDisplayPower(false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "нет связи с X-сервером");
    EXPECT_EQ(os::displayPower(), os::DisplayPower::unknown);
  }
  auto xStarted = XServer::xvfb(640, 480);
  ASSERT_TRUE(xStarted) << xStarted.error().message;
  auto x = std::move(*xStarted);
  {
    EnvGuard env("DISPLAY", x->display());
    for (bool on : {false, true}) {
      Status s = os::setDisplayPower(on);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message(), "X-сервер без расширения DPMS");
    }
    EXPECT_EQ(os::displayPower(), os::DisplayPower::unknown);
    auto [code, out] = testing::runProgram({"xset", "q"}, {"DISPLAY=" + x->display()});
    EXPECT_EQ(code, 0) << out;
  }
  // A server that has gone away: an error, not the end of the process. A test
  // running alongside may have started a server of its own on the freed
  // number at once; then that server's answer is the one to expect.
  std::string display = x->display();
  x.reset();
  EnvGuard env("DISPLAY", display);
  std::string message = os::setDisplayPower(true).message();
  std::error_code ec;
  bool taken = std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1), ec);
  EXPECT_EQ(message, taken ? "X-сервер без расширения DPMS" : "нет связи с X-сервером");
}

}  // namespace
}  // namespace kp
