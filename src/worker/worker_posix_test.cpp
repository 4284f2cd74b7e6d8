// The worker as a process under the system's signals and limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/launch.h"
#include "testing/http_client.h"
#include "testing/testutil.h"

namespace kp {
namespace {

using testing::TempDir;

// How a test starts the worker: where its error stream goes (-1: the null
// device), the limit of open files (when softFiles is above 0), and whether
// it runs as the nobody user (when the test runs as root).
struct WorkerStart {
  int errFd = -1;
  rlim_t softFiles = 0;
  rlim_t hardFiles = 0;
  bool asNobody = false;
};

// Starts the player as a worker without a browser or an X display in a child
// process of its own; -1 when the child cannot be made. The limit and the
// user are set by prlimit and setpriv, which then execute the worker in
// their place (the identifier stays the one returned here).
pid_t startWorker(const TempDir& data, uint16_t port, const WorkerStart& how = {}) {
  std::vector<std::string> command;
  if (how.softFiles > 0)
    command.insert(command.end(), {"/usr/bin/prlimit", "--nofile=" + std::to_string(how.softFiles) +
                                                           ":" + std::to_string(how.hardFiles)});
  if (how.asNobody && getuid() == 0)
    command.insert(command.end(),
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--keep-groups"});
  command.insert(command.end(), {testing::playerExe(), "-worker", "-no-browser", "-data-dir",
                                 data.str(), "-port", std::to_string(port)});
  os::LaunchOptions o;
  o.args.assign(command.begin() + 1, command.end());
  o.err.handle = how.errFd;  // -1: the null device
  o.env["DISPLAY"] = std::nullopt;
  auto started = os::launch(command[0], o);
  return started ? static_cast<pid_t>(started->pid) : -1;
}

TEST(WorkerSignals, TerminationAndInterruptEndWithZero) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir data;
    uint16_t port = testing::freePort();
    pid_t pid = startWorker(data, port);
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(testing::waitForPing(port, std::chrono::seconds(30)));
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
    std::string log = testing::readText(data.file("player.log"));
    EXPECT_NE(log.find("показ остановлен (код 0)\n"), std::string::npos) << log;
  }
}

// A plain loopback connection with time limits, for many at once.
class RawConn {
 public:
  explicit RawConn(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends a request and reads its reply (header and Content-Length body);
  // the status, or 0 when none came within the limit.
  int request(const std::string& method, const std::string& target,
              std::chrono::milliseconds limit) {
    std::string raw =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (method == "POST") raw += "Content-Length: 0\r\n";
    raw += "\r\n";
    if (::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size()))
      return 0;
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t len = 0;
        size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) len = std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + len && got.rfind("HTTP/1.1 ", 0) == 0)
          return std::stoi(got.substr(9, 3));
      }
      if (!wait(end)) return 0;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return 0;
      got.append(b, static_cast<size_t>(n));
    }
  }

  // Whether the server has closed the connection (within the limit).
  bool closedWithin(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (wait(end)) {
      char b[256];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool wait(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }
  uint16_t port_;
  int fd_ = -1;
};

// Ends a worker that a failed test left running.
struct Reaper {
  pid_t pid;
  ~Reaper() {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
};

TEST(WorkerSignals, ClosedErrorStreamDoesNotEndTheWorker) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);  // the reader is gone before the first record
  TempDir data;
  uint16_t port = testing::freePort();
  pid_t pid = startWorker(data, port, {.errFd = p[1]});
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  close(p[1]);
  bool up = testing::waitForPing(port, std::chrono::seconds(30));
  EXPECT_TRUE(up) << "the worker died writing its first record";
  if (up) {
    EXPECT_EQ(testing::httpRequest(port, "POST", "/log", "more records").status, 204);
    EXPECT_EQ(testing::httpRequest(port, "POST", "/quit").status, 204);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reaper.pid = 0;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = testing::readText(data.file("player.log"));
  EXPECT_NE(log.find("экран: more records\n"), std::string::npos);
  EXPECT_NE(log.find("показ остановлен (код 0)\n"), std::string::npos);
}

// A privileged port that nothing holds, for a worker run as an ordinary
// user; 0 when the system lets ordinary users bind every port.
uint16_t refusedPort() {
  int start = 1024;
  try {
    start = std::stoi(testing::readText("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
  } catch (...) {
  }
  for (int port = std::min(start, 1024) - 1; port > 900; --port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As root the port can be tried; otherwise the refusal is the point.
    bool free = getuid() != 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return static_cast<uint16_t>(port);
  }
  return 0;
}

// A port the system refuses while nobody listens there is no other player:
// the worker says what failed and ends with its own code, which the guardian
// takes as a crash and retries after its pause, instead of ending for good.
TEST(WorkerPort, RefusedPortIsNotTakenForAnotherPlayer) {
  uint16_t port = refusedPort();
  if (port == 0) GTEST_SKIP() << "every port may be bound here";
  TempDir data;
  std::filesystem::permissions(data.path(), std::filesystem::perms::all);
  std::string portText = std::to_string(port);
  pid_t pid = startWorker(data, port, {.asNobody = true});
  ASSERT_GE(pid, 0);
  Reaper reaper{pid};
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reaper.pid = 0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  std::string log = testing::readText(data.file("player.log"));
  EXPECT_NE(log.find(" не удалось открыть порт " + portText + ": listen tcp 127.0.0.1:" + portText +
                     ": bind: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("занят"), std::string::npos) << log;
}

TEST(WorkerLimits, IdleConnectionsCannotLockOutThePage) {
  // A low soft limit of open files under a higher hard one; the worker
  // raises the soft limit and keeps its connections below it.
  constexpr rlim_t kSoft = 128, kHard = 256;
  constexpr int kConnections = 400;
  TempDir data;
  testing::writeText(joinPath(data.file("videos"), "1_a.mp4"), "clip");
  uint16_t port = testing::freePort();
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = startWorker(data, port, {.errFd = devnull, .softFiles = kSoft, .hardFiles = kHard});
  close(devnull);
  ASSERT_GT(pid, 0);
  Reaper reaper{pid};
  ASSERT_TRUE(testing::waitForPing(port, std::chrono::seconds(30)));
  std::string limits = testing::readText("/proc/" + std::to_string(pid) + "/limits");
  EXPECT_NE(limits.find("Max open files            256                  256"), std::string::npos)
      << limits;

  // Each connection asks once and then idles, as a kept-alive client does.
  std::vector<std::unique_ptr<RawConn>> conns;
  int refused = 0;
  for (int i = 0; i < kConnections; ++i) {
    auto c = std::make_unique<RawConn>(port);
    if (!c->ok() || c->request("GET", "/ping", std::chrono::seconds(3)) != 200) {
      ++refused;
      break;
    }
    conns.push_back(std::move(c));
  }
  EXPECT_EQ(refused, 0) << "connection " << conns.size() << " got no reply";
  // The page, the probe and the media still get through at once.
  for (const char* target : {"/ping", "/state", "/media/1_a.mp4"}) {
    RawConn fresh(port);
    EXPECT_EQ(fresh.request("GET", target, std::chrono::seconds(3)), 200) << target;
  }
  // The connections idle longest made room; the latest are still served.
  ASSERT_FALSE(conns.empty());
  EXPECT_TRUE(conns.front()->closedWithin(std::chrono::seconds(3)));
  EXPECT_EQ(conns.back()->request("GET", "/ping", std::chrono::seconds(3)), 200);

  conns.clear();
  EXPECT_EQ(testing::httpRequest(port, "POST", "/quit").status, 204);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kp
