// File identity, the port probes, the reset arguments and the detached start.
#include "app/probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "platform/log.h"
#include "platform/names.h"
#include "platform/process.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/testutil.h"

namespace kp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::writeText;

// A plain TCP listener on 127.0.0.1 that is not a player.
struct Holder {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

using FixedReplyServer = testing::LoopbackServer;

TEST(Ping, OnlyAPlayersReplyCounts) {
  struct Case {
    int status;
    std::string body;
    bool want;
  } cases[] = {
      {200, "kovalendra-player", true},
      {200, "kovalendra-player 1.3.0", true},
      // Only the first 64 bytes are read. (Small enough for the socket
      // buffers: wine's WinHTTP leaves the unread rest on an open connection,
      // and a server write that never ends would outlive the test.)
      {200, "kovalendra-player" + std::string(32 * 1024, 'x'), true},
      {200, "kovalendra-playe", false},
      {200, "Kovalendra-player 1.3.0", false},
      {200, "", false},
      {404, "kovalendra-player 1.3.0", false},
      {500, "kovalendra-player", false},
  };
  for (const auto& c : cases) {
    FixedReplyServer server(c.status, c.body);
    EXPECT_EQ(ping(server.port()), c.want) << c.status << " " << c.body.substr(0, 30);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/ping");
  }
}

TEST(Ping, PortHeldByAnotherProgram) {
  // A listener that takes connections and never answers.
  Holder h;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ping(h.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(portBusy(h.port()));
  uint16_t freePort = h.port();
  h.acceptor.close();
  EXPECT_FALSE(ping(freePort));
}

TEST(RequestQuit, PostsAnEmptyJsonObjectWithoutOrigin) {
  FixedReplyServer server(204, "");
  requestQuit(server.port());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/quit");
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_FALSE(reqs[0].header("Origin").has_value());
  Holder gone;
  uint16_t port = gone.port();
  gone.acceptor.close();
  requestQuit(port);  // nobody there: nothing happens
}

TEST(DropResetArgs, RemovesEveryResetSpelling) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"-server", "x", "--reset", "-reset=false", "-reset"}, {"-server", "x", "-reset=false"}},
      {{"--reset=true", "-reset=1", "--reset=TRUE", "-reset=t", "-port", "1"}, {"-port", "1"}},
      // Not a reset for the parser either: false, malformed or another name.
      {{"-reset=0", "-reset=yes", "-Reset", " -reset", "---reset", "-resets", "reset"},
       {"-reset=0", "-reset=yes", "-Reset", " -reset", "---reset", "-resets", "reset"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dropResetArgs(c.in), c.out);
}

TEST(SameFile, OnePathTwoSpellingsHardLinkAndCopy) {
  TempDir dir;
  std::string a = dir.file("Player.bin");
  writeText(a, "x");
  fs::create_directories(dir.path() / "sub");
  // Another spelling of the same path.
  std::string other = joinPath(joinPath(dir.str(), "sub"), "../Player.bin");
  EXPECT_TRUE(sameFile(a, other));
  if (names::kWindows) {
    EXPECT_TRUE(sameFile(a, dir.file("PLAYER.BIN")));
  }

  std::string link = dir.file("link.bin");
  std::error_code ec;
  fs::create_hard_link(fsPath(a), fsPath(link), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(sameFile(a, link));

  std::string copy = dir.file("copy.bin");
  fs::copy_file(fsPath(a), fsPath(copy));
  EXPECT_FALSE(sameFile(a, copy));
  EXPECT_FALSE(sameFile(a, dir.file("missing.bin")));
  EXPECT_FALSE(sameFile(dir.file("missing.bin"), dir.file("missing.bin")));
}

TEST(IsInstalledCopy, OnlyTheFileInTheAppFolder) {
  TempDir data, elsewhere;
  std::string installed = joinPath(data.file("app"), names::kExeName);
  writeText(installed, "player");
  std::string copy = elsewhere.file(std::string(names::kExeName));
  writeText(copy, "player");
  EXPECT_TRUE(isInstalledCopy(installed, data.str()));
  EXPECT_FALSE(isInstalledCopy(copy, data.str()));
  EXPECT_FALSE(isInstalledCopy("", data.str()));
  EXPECT_FALSE(isInstalledCopy(copy, elsewhere.str() + "-missing"));
}

TEST(PortBusy, LiveListenerOnlyNotLingeringConnections) {
  uint16_t port;
  {
    Holder h;
    port = h.port();
    // Connections that the listener's side closes first linger on its port.
    for (int i = 0; i < 3; ++i) {
      tcp::socket client(h.ioc);
      client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
      tcp::socket served = h.acceptor.accept();
      asio::write(served, asio::buffer(std::string("kovalendra-player 1")));
      served.shutdown(tcp::socket::shutdown_both);
      served.close();
      char buf[64];
      boost::system::error_code ec;
      asio::read(client, asio::buffer(buf), ec);
      client.close();
    }
    EXPECT_TRUE(portBusy(port));
  }
  EXPECT_FALSE(portBusy(port));
  EXPECT_TRUE(portBusy(0));
  EXPECT_TRUE(portBusy(70000));
}

TEST(WaitStopped, PortThatFreesAfterASecondAndOneThatStaysTaken) {
  ProbeTimings t;
  {
    auto h = std::make_unique<Holder>();
    uint16_t port = h->port();
    auto release = std::async(std::launch::async, [&h] {
      std::this_thread::sleep_for(1s);
      h.reset();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitStopped(port, 5s, t));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2s);  // tested every 300 ms: noticed within a step or two
  }
  Holder h;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitStopped(h.port(), 700ms, t));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 2s);
}

TEST(Spawn, MissingProgramFailsEveryAttemptAndLogsOnce) {
  TempDir dir;
  std::string missing = dir.file("no-such-program");
  ProbeTimings t;
  t.spawnPause = 100ms;
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  Status s = spawn(missing, {"-x"}, t);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.message().empty());
  EXPECT_GE(took, 1000ms);  // ten attempts, each followed by its pause
  EXPECT_LT(took, 5s);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "не удалось запустить " + missing + ": " + s.message());
}

TEST(Spawn, ChildOutlivesTheProcessThatStartedIt) {
  TempDir dir;
  std::string mark = dir.file("mark");
  os::RunOptions o;
  o.timeout = 30s;
  // The intermediate process starts the child and ends at once; it is waited
  // for here, and would not count as ended while the child held its output.
  auto r = os::runCaptured(testing::childExe(), {"spawn", mark}, o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_FALSE(fs::exists(fsPath(mark)));
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(fsPath(mark)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(fsPath(mark + ".started")));
  EXPECT_TRUE(fs::exists(fsPath(mark)));
}

}  // namespace
}  // namespace kp
