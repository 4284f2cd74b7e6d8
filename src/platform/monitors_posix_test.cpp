// Monitors of real X servers: Xvfb for one screen, Xorg with the dummy driver
// and xrandr for several; a proxy that cuts the connection at every point of
// an enumeration; and, when the Windows test program is named, the same Xorg
// layout seen by the Windows build under wine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/monitors.h"
#include "remote/monitors.h"
#include "testing/x_server_posix.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kp {
namespace {

using testing::EnvGuard;
using testing::XServer;

Monitor mon(int x, int y, int w, int h, bool primary, int dpi = 96) {
  return Monitor{x, y, w, h, dpi, primary};
}

// Replaces the server's resource database (what xrdb writes).
void setResources(const std::string& display, const std::string& text) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  XSync(d, False);
  XCloseDisplay(d);
}

TEST(MonitorsX, NoDisplayMeansNoMonitors) {
  {
    EnvGuard env("DISPLAY", std::nullopt);
    EXPECT_TRUE(listMonitors().empty());
  }
  {
    // A display that nobody serves.
    EnvGuard env("DISPLAY", ":4093");
    EXPECT_TRUE(listMonitors().empty());
  }
}

TEST(MonitorsX, XvfbScreenWithResourceDPI) {
  auto xStarted = XServer::xvfb(1280, 720);
  ASSERT_TRUE(xStarted) << xStarted.error().message;
  auto x = std::move(*xStarted);
  EnvGuard env("DISPLAY", x->display());

  // Xvfb marks no output as primary: its one monitor is taken as primary.
  auto list = listMonitors();
  ASSERT_EQ(list, std::vector<Monitor>{mon(0, 0, 1280, 720, true, 96)});
  EXPECT_EQ(describeMonitors(list), "1: 1280×720 основной 100%");

  struct Case {
    const char* resources;
    int wantDPI;
  } cases[] = {
      {"Xft.dpi:\t144\n", 144},   {"Xcursor.size: 24\nXft.dpi: 120\nXft.antialias: 1\n", 120},
      {"*dpi: 192\n", 192},  // a wildcard entry also names Xft.dpi
      {"Xft.dpi: 95.6\n", 96},    {"Xft.dpi: 0\n", 96},
      {"Xft.dpi: -120\n", 96},    {"Xft.dpi: large\n", 96},
      {"Xft.antialias: 1\n", 96},
  };
  for (const auto& c : cases) {
    setResources(x->display(), c.resources);
    list = listMonitors();
    ASSERT_EQ(list.size(), 1u) << c.resources;
    EXPECT_EQ(list[0].DPI, c.wantDPI) << c.resources;
  }
  setResources(x->display(), "Xft.dpi: 144\n");
  EXPECT_EQ(describeMonitors(listMonitors()), "1: 1280×720 основной 150%");

  // Callers on several threads at once each get the whole list.
  std::vector<std::future<std::vector<Monitor>>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [] {
      std::vector<Monitor> last;
      for (int k = 0; k < 5; ++k) last = listMonitors();
      return last;
    }));
  for (auto& c : calls) EXPECT_EQ(c.get(), std::vector<Monitor>{mon(0, 0, 1280, 720, true, 144)});
}

// One Xorg with the dummy driver for the layout tests: outputs that xrandr
// switches on and places are monitors.
class MonitorsXorg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (getuid() != 0) return;
    auto started = XServer::xorgDummy();
    if (started)
      server_ = started->release();
    else
      startError_ = new std::string(started.error().message);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "Xorg with the dummy driver needs root";
    ASSERT_TRUE(server_) << (startError_ ? *startError_ : "");
  }

  // Three monitors: the primary one at the right, two sharing a left edge,
  // the lower one enumerated first by X.
  static void threeMonitors() {
    auto r = server_->run({"xrandr", "--addmode", "DUMMY1", "1280x1024"});
    r = server_->run({"xrandr", "--addmode", "DUMMY2", "1024x768"});
    r = server_->run({"xrandr",    "--output", "DUMMY0", "--mode",   "1920x1080", "--pos", "1280x0",
                      "--primary", "--output", "DUMMY1", "--mode",   "1280x1024", "--pos", "0x768",
                      "--output",  "DUMMY2",   "--mode", "1024x768", "--pos",     "0x0"});
    ASSERT_EQ(r.first, 0) << r.second;
    // A full query makes the dummy driver report the new outputs as connected,
    // as hot-plug detection does on real hardware; clients that read the
    // server's cached resources (wine does) see them only after it.
    r = server_->run({"xrandr", "--query"});
    ASSERT_EQ(r.first, 0) << r.second;
  }

  static XServer* server_;
  static std::string* startError_;
};
XServer* MonitorsXorg::server_ = nullptr;
std::string* MonitorsXorg::startError_ = nullptr;

TEST_F(MonitorsXorg, NumberedPrimaryFirstThenByPosition) {
  ASSERT_NO_FATAL_FAILURE(threeMonitors());
  EnvGuard env("DISPLAY", server_->display());

  // X's own order differs from the numbering.
  auto raw = os::enumerateMonitors();
  ASSERT_EQ(raw.size(), 3u);

  auto list = listMonitors();
  EXPECT_EQ(list, (std::vector<Monitor>{mon(1280, 0, 1920, 1080, true), mon(0, 0, 1024, 768, false),
                                        mon(0, 768, 1280, 1024, false)}));
  EXPECT_EQ(describeMonitors(list),
            "1: 1920×1080 основной 100%; 2: 1024×768 +0+0 100%; 3: 1280×1024 +0+768 100%");
  EXPECT_EQ(monitorByNumber(list, 3), list[2]);
  EXPECT_EQ(monitorByNumber(list, 4), list[0]);

  // Nothing is cached: a monitor switched off is gone at the next call, and
  // another one becomes primary.
  auto r =
      server_->run({"xrandr", "--output", "DUMMY2", "--off", "--output", "DUMMY1", "--primary"});
  ASSERT_EQ(r.first, 0) << r.second;
  EXPECT_EQ(listMonitors(),
            (std::vector<Monitor>{mon(0, 768, 1280, 1024, true), mon(1280, 0, 1920, 1080, false)}));
  ASSERT_NO_FATAL_FAILURE(threeMonitors());
  EXPECT_EQ(listMonitors().size(), 3u);
}

// The Windows build, run under wine on the same server, must find the same
// monitors through EnumDisplayMonitors and GetMonitorInfoW. Windows puts the
// primary monitor's corner at 0,0, so the others are shifted by its position.
TEST_F(MonitorsXorg, WindowsBuildUnderWineSeesTheSameMonitors) {
  auto exe = os::getEnv("KP_TEST_WINDOWS_TESTS");
  if (!exe || exe->empty())
    GTEST_SKIP() << "KP_TEST_WINDOWS_TESTS does not name the Windows kovalendra_tests.exe";
  ASSERT_NO_FATAL_FAILURE(threeMonitors());
  std::vector<Monitor> expect;
  {
    EnvGuard env("DISPLAY", server_->display());
    expect = listMonitors();
  }
  ASSERT_EQ(expect.size(), 3u);
  const int ox = expect[0].X, oy = expect[0].Y;
  std::string text;
  for (auto m : expect) {
    m.X -= ox;
    m.Y -= oy;
    text += std::to_string(m.X) + "," + std::to_string(m.Y) + "," + std::to_string(m.W) + "," +
            std::to_string(m.H) + "," + std::to_string(m.DPI) + "," + (m.Primary ? "1" : "0") + ";";
  }
  // A wine prefix of this test's own: wine keeps the display layout of its
  // desktop process, which must not be shared with runs on other displays.
  auto base = os::getEnv("WINEPREFIX");
  std::string prefix =
      (base && !base->empty() ? *base : os::getEnv("HOME").value_or("/tmp") + "/.wine") +
      "-xorg-monitors";
  const std::vector<std::string> wineEnv = {"WINEPREFIX=" + prefix, "WINEDEBUG=-all",
                                            "WINEDLLOVERRIDES=mscoree,mshtml="};
  auto env = wineEnv;
  env.push_back("DISPLAY=" + server_->display());
  env.push_back("KP_TEST_EXPECT_MONITORS=" + text);
  testing::runProgram({"wineserver", "-k"}, wineEnv);
  auto r = testing::runProgram({"wine", *exe, "--gtest_filter=MonitorsWin.*"}, env);
  testing::runProgram({"wineserver", "-k"}, wineEnv);
  EXPECT_EQ(r.first, 0) << r.second;
  // The Windows side ran its checks rather than skipping them.
  EXPECT_NE(r.second.find("[  PASSED  ] 2 tests"), std::string::npos) << r.second;
  EXPECT_EQ(r.second.find("SKIPPED"), std::string::npos) << r.second;
}

// Forwards X connections from a TCP display to a server's socket and cuts
// each connection once a byte budget in either direction is used up.
class CuttingProxy {
 public:
  CuttingProxy(std::string target) : target_(std::move(target)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    for (int n = 300; n < 600 && number_ < 0; ++n) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(6000 + n));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) number_ = n;
    }
    if (number_ >= 0 && ::listen(listen_, 4) == 0) thread_ = std::thread([this] { loop(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  bool ok() const { return thread_.joinable(); }
  std::string display() const { return "127.0.0.1:" + std::to_string(number_); }
  // Budgets of the next connection: bytes from the client, bytes to it.
  void setBudget(size_t up, size_t down) {
    up_ = up;
    down_ = down;
  }
  // Bytes that passed in the last connection, each way, once it has ended.
  size_t passedUp() {
    waitEnded();
    return passedUp_;
  }
  size_t passedDown() {
    waitEnded();
    return passedDown_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      ++accepted_;
      int server = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", target_.c_str());
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pump(client, server);
      close(server);
      close(client);
      ++ended_;
    }
  }
  // Waits until every accepted connection has been closed.
  void waitEnded() {
    for (int i = 0; i < 200 && ended_ < accepted_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void pump(int client, int server) {
    size_t up = 0, down = 0;
    const size_t upLimit = up_, downLimit = down_;
    char buf[4096];
    for (;;) {
      if (up >= upLimit || down >= downLimit) break;
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 2000) <= 0) break;
      bool fromClient = p[0].revents != 0;
      int from = fromClient ? client : server, to = fromClient ? server : client;
      size_t& used = fromClient ? up : down;
      size_t room = (fromClient ? upLimit : downLimit) - used;
      ssize_t n = read(from, buf, std::min(sizeof buf, room));
      if (n <= 0) break;
      if (write(to, buf, static_cast<size_t>(n)) != n) break;
      used += static_cast<size_t>(n);
    }
    passedUp_ = up;
    passedDown_ = down;
  }

  std::string target_;
  int listen_ = -1;
  int number_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> up_{SIZE_MAX}, down_{SIZE_MAX};
  std::atomic<size_t> passedUp_{0}, passedDown_{0};
  std::atomic<int> accepted_{0}, ended_{0};
};

// The server may vanish at any moment of an enumeration: the process goes on
// and the call reports either nothing or the whole list.
TEST(MonitorsX, ServerGoingAwayMidEnumerationNeverEndsTheProcess) {
  auto xStarted = XServer::xvfb(1024, 768);
  ASSERT_TRUE(xStarted) << xStarted.error().message;
  auto x = std::move(*xStarted);
  CuttingProxy proxy(x->socketPath());
  ASSERT_TRUE(proxy.ok());
  EnvGuard env("DISPLAY", proxy.display());

  const auto full = listMonitors();
  ASSERT_EQ(full, std::vector<Monitor>{mon(0, 0, 1024, 768, true)});
  const size_t totalUp = proxy.passedUp(), totalDown = proxy.passedDown();
  ASSERT_GT(totalUp, 0u);
  ASSERT_GT(totalDown, 0u);

  int empty = 0;
  auto check = [&](size_t up, size_t down) {
    proxy.setBudget(up, down);
    auto got = listMonitors();
    EXPECT_TRUE(got.empty() || got == full) << "cut at " << up << " up, " << down << " down";
    if (got.empty()) ++empty;
  };
  for (size_t up = 0; up < totalUp; ++up) check(up, SIZE_MAX);
  const size_t step = std::max<size_t>(1, totalDown / 300);
  for (size_t down = 0; down < totalDown; down += step) check(SIZE_MAX, down);
  EXPECT_GT(empty, 0);

  proxy.setBudget(SIZE_MAX, SIZE_MAX);
  EXPECT_EQ(listMonitors(), full);
}

TEST(SystemVersionLine, PrettyNameAndKernelRelease) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted \\ kept'\n", "Single quoted \\ kept"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\$HOME\"\r\n", "Say \"hi\" $HOME"},
      {"PRETTY_NAME=Unquoted\n", "Unquoted"},
      {"# PRETTY_NAME=\"comment\"\nID=x\n", "Linux"},
      {"", "Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(os::osReleasePrettyName(c.text), c.want) << c.text;

  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  std::string text;
  std::ifstream f("/etc/os-release");
  if (!f) f.open("/usr/lib/os-release");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(windowsVersion(), os::osReleasePrettyName(ss.str()) + " (" + u.release + ")");
}

}  // namespace
}  // namespace kp
