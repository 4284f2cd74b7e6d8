// The worker as a real process with Debian's chromium under Xvfb: the page
// shown, a killed browser reopened, little CPU while all is well, and no
// browser left behind when the worker stops; a killed worker's port is free
// at once, and the next worker closes the browser it left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/json.h"
#include "localserver/server.h"
#include "platform/launch.h"
#include "testing/chromium_posix.h"
#include "testing/http_client.h"
#include "testing/testutil.h"
#include "testing/x_server_posix.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The messages of player.log (time stamps dropped).
std::vector<std::string> logLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(testing::readText(path));
  for (std::string line; std::getline(in, line);)
    if (line.size() > 20) out.push_back(line.substr(20));
  return out;
}

// Waits until the log has n lines starting with the prefix; the n-th one.
std::optional<std::string> waitLine(const std::string& path, const std::string& prefix, int n,
                                    std::chrono::milliseconds limit) {
  auto end = Steady::now() + limit;
  do {
    int seen = 0;
    for (const auto& l : logLines(path))
      if (l.starts_with(prefix) && ++seen == n) return l;
    std::this_thread::sleep_for(50ms);
  } while (Steady::now() < end);
  return std::nullopt;
}

// Whether the process runs (a zombie waiting to be reaped does not).
bool alive(int64_t pid) {
  std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// Processes (of any program) whose command line holds the text.
std::vector<int64_t> processesNaming(const std::string& text) {
  std::vector<int64_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = testing::readText("/proc/" + name + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos && alive(std::stoll(name)))
      out.push_back(std::stoll(name));
  }
  return out;
}

// CPU time (user and system) a process used so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

class WorkerBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::chromiumPath().empty()) GTEST_SKIP() << "chromium is not installed";
    auto started = testing::XServer::xvfb(1280, 720);
    ASSERT_TRUE(started) << started.error().message;
    x_ = std::move(*started);
    // The worker reads config.json beside its executable: a copy of its own.
    exe_ = bin_.file("KovalendraPlayer");
    fs::copy_file(fsPath(testing::playerExe()), fsPath(exe_));
    json::Value cfg = json::Value::object();
    cfg["browser"] = testing::chromiumPath();
    json::Value args = json::Value::array();
    for (const auto& a : testing::chromiumTestArgs()) args.push_back(a);
    cfg["browser_args"] = args;
    testing::writeText(bin_.file("config.json"), cfg.dump());
    port_ = testing::windowTestPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    for (pid_t p : workers_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    for (int64_t p : processesNaming(profile())) ::kill(static_cast<pid_t>(p), SIGKILL);
  }

  pid_t startWorker() {
    std::string dir = data_.str(), port = std::to_string(port_), display = x_->display();
    os::LaunchOptions o;
    o.args = {"-worker", "-data-dir", dir, "-port", port};
    o.env["DISPLAY"] = display;
    auto started = os::launch(exe_, o);
    if (!started) return -1;
    pid_t pid = static_cast<pid_t>(started->pid);
    workers_.push_back(pid);
    return pid;
  }
  // Waits for the worker's end; its exit status, or -1.
  int waitWorker(pid_t pid, std::chrono::milliseconds limit) {
    auto end = Steady::now() + limit;
    int status = 0;
    while (Steady::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        workers_.erase(std::remove(workers_.begin(), workers_.end(), pid), workers_.end());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string logPath() const { return data_.file("player.log"); }
  std::string profile() const { return data_.file("browser"); }
  int64_t launchedPid(int n) {
    auto line = waitLine(logPath(), "браузер запущен (chromium, pid ", n, 30s);
    if (!line) return 0;
    return std::stoll(line->substr(line->rfind(' ') + 1));
  }

  std::unique_ptr<testing::XServer> x_;
  kp::testing::TempDir bin_, data_;
  std::string exe_;
  uint16_t port_ = 0;
  std::vector<pid_t> workers_;
};

TEST_F(WorkerBrowser, ShowsReopensAndLeavesNothingBehind) {
  pid_t worker = startWorker();
  ASSERT_TRUE(waitLine(logPath(), "окно показа работает (страница ответила через ", 1, 60s))
      << testing::readText(logPath());
  int64_t browser = launchedPid(1);
  ASSERT_GT(browser, 0);

  // All is well: the worker only answers the page's polls.
  auto cpu0 = cpuTime(worker);
  auto t0 = Steady::now();
  std::this_thread::sleep_for(6s);
  double cpuShare =
      std::chrono::duration<double>(cpuTime(worker) - cpu0).count() / seconds(Steady::now() - t0);
  EXPECT_LT(cpuShare, 0.01);

  // The browser is killed: the window is gone at once and opened again 2 s later.
  auto killed = Steady::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(browser), SIGKILL), 0);
  ASSERT_TRUE(waitLine(logPath(), "окно показа закрыто — открываю заново через 2s", 1, 20s))
      << testing::readText(logPath());
  auto noticed = Steady::now();
  ASSERT_GT(launchedPid(2), 0) << testing::readText(logPath());
  auto relaunched = Steady::now();
  ASSERT_TRUE(waitLine(logPath(), "окно показа работает (страница ответила через ", 2, 60s))
      << testing::readText(logPath());
  auto shownAgain = Steady::now();
  EXPECT_LT(relaunched - killed, 10s);

  // Stopping the worker closes the window within 5 s.
  auto stopAt = Steady::now();
  ASSERT_EQ(::kill(worker, SIGTERM), 0);
  EXPECT_EQ(waitWorker(worker, 10s), 0);
  auto stopped = Steady::now();
  EXPECT_TRUE(processesNaming(profile()).empty());
  EXPECT_LT(stopped - stopAt, 5s);
  auto lines = logLines(logPath());
  EXPECT_EQ(lines.back(), "показ остановлен (код 0)");
  std::printf(
      "[ metrics  ] worker CPU while shown %.2f%%; browser killed: noticed after %.1fs, started "
      "again after %.1fs, shown after %.1fs; stop took %.2fs\n",
      cpuShare * 100, seconds(noticed - killed), seconds(relaunched - killed),
      seconds(shownAgain - killed), seconds(stopped - stopAt));
}

TEST_F(WorkerBrowser, KilledWorkerFreesItsPortAndItsBrowserIsClosedNextTime) {
  pid_t worker = startWorker();
  ASSERT_TRUE(waitLine(logPath(), "окно показа работает", 1, 60s)) << testing::readText(logPath());
  int64_t browser = launchedPid(1);
  ASSERT_GT(browser, 0);
  // The browser holds nothing of the worker: with the worker killed, its
  // port can be taken at once although the browser still runs.
  ::kill(worker, SIGKILL);
  EXPECT_EQ(waitWorker(worker, 5s), -1);
  ASSERT_TRUE(alive(browser));
  {
    auto lis = listenLoopback(port_);
    EXPECT_TRUE(lis.ok()) << lis.error().message;
  }
  // The next worker closes what the last one left before it opens its window.
  size_t before = processesNaming(profile()).size();
  ASSERT_GT(before, 0u);
  worker = startWorker();
  ASSERT_TRUE(
      waitLine(logPath(), "закрыты оставшиеся процессы браузера с профилем плеера: ", 1, 30s))
      << testing::readText(logPath());
  ASSERT_TRUE(waitLine(logPath(), "окно показа работает", 2, 60s)) << testing::readText(logPath());
  EXPECT_FALSE(alive(browser));
  EXPECT_EQ(testing::httpRequest(port_, "POST", "/quit").status, 204);
  EXPECT_EQ(waitWorker(worker, 10s), 0);
  EXPECT_TRUE(processesNaming(profile()).empty());
}

}  // namespace
}  // namespace kp
