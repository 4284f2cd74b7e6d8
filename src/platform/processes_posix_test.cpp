// Processes on Linux: starting the browser without handing it anything of
// ours, waiting without reaping, the process list, command lines and trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/processes.h"
#include "testing/proc_posix.h"
#include "testing/testutil.h"

namespace kp::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool alive(int64_t pid) {
  // A zombie still has its entry; only its state tells it has ended.
  std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The name may itself hold parentheses, so the last one counts. In "12 (sh) S 1" it is at index
  // 6 and the state at 8.
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
}

// Polls every 20 ms until none is alive. A zombie counts as gone, so the result does not depend on
// when a parent reaps it.
bool waitGone(const std::vector<int64_t>& pids, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::none_of(pids.begin(), pids.end(), alive)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Direct children only, from one pass over /proc and in its order; unlike alive, this includes
// zombies.
std::vector<int64_t> childrenOf(int64_t pid) {
  std::vector<int64_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::readText("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    long long ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %lld", &state, &ppid) == 2 && ppid == pid)
      out.push_back(std::stoll(name));
  }
  return out;
}

TEST(ChildProcess, GetsNothingOfOurs) {
  testing::TempDir d;
  // Descriptors without close-on-exec, as a library socket may be, and
  // signals that this process blocks and ignores.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int file = ::open(d.file("x").c_str(), O_WRONLY | O_CREAT, 0644);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked mask and ignored signals survive exec, so both are set before the start to show that
  // the child does not keep them.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  auto c = ChildProcess::start("/bin/sleep", {"30"});
  // Undone before the first assertion, because a failing ASSERT leaves the function and later
  // tests would run with the changed state.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, oldPipe);
  ::close(sock);
  ::close(file);
  ASSERT_TRUE(c.ok()) << c.error().message;
  std::string dir = "/proc/" + std::to_string(c->pid());
  // Waits up to 5 seconds (250 times 20 ms), since the exe link names sleep only once exec has
  // happened.
  for (int i = 0; i < 250 && fs::read_symlink(dir + "/exe").filename() != "sleep"; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(fs::read_symlink(dir + "/exe").filename(), "sleep");
  // Loaded: the loader no longer holds a library open.
  EXPECT_TRUE(testing::waitUntilAsleep(c->pid()));
  std::map<std::string, std::string> fds;
  for (const auto& e : fs::directory_iterator(dir + "/fd"))
    fds[e.path().filename().string()] = fs::read_symlink(e.path()).string();
  // The whole map is compared, so one extra descriptor fails the test just as a wrong target does.
  EXPECT_EQ(fds, (std::map<std::string, std::string>{
                     {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  // Nothing blocked; SIGPIPE and SIGTERM back at their defaults.
  std::string status = testing::readText(dir + "/status");
  // Reads a hexadecimal mask from the status text. A missing line gives all ones, so the checks
  // below fail instead of passing unnoticed.
  auto mask = [&](const std::string& name) {
    size_t at = status.find(name + ":\t");
    return at == std::string::npos ? ~0ULL
                                   : std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u);
  // Signal n is bit n - 1: SIGPIPE (13) is 0x1000 and SIGTERM (15) is 0x4000. Other ignored
  // signals do not matter here.
  EXPECT_EQ(mask("SigIgn") & ((1ULL << (SIGPIPE - 1)) | (1ULL << (SIGTERM - 1))), 0u);
  c->killTree();
  EXPECT_TRUE(c->waitExit(5s));
}

TEST(ChildProcess, WaitsWithoutReapingAndEndsTheTree) {
  // A program named without a folder is looked up on PATH.
  auto c = ChildProcess::start("sh", {"-c", "sleep 30 & sleep 30 & sleep 30; wait", "tree"});
  ASSERT_TRUE(c.ok()) << c.error().message;
  int64_t pid = c->pid();
  EXPECT_FALSE(c->waitExit(100ms));
  std::vector<int64_t> kids;
  for (int i = 0; i < 100 && kids.size() < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    kids = childrenOf(pid);
  }
  ASSERT_EQ(kids.size(), 3u);
  // The zero bytes between arguments come back as spaces, so the script's quoting is lost; "tree"
  // is the script's $0.
  EXPECT_EQ(processCommandLine(pid), "sh -c sleep 30 & sleep 30 & sleep 30; wait tree");
  EXPECT_EQ(processCommandLine(kids[0]), "sleep 30");

  auto list = listProcesses();
  ASSERT_TRUE(list.ok()) << list.error().message;
  auto self = std::find_if(list->begin(), list->end(),
                           [](const ProcessEntry& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, list->end());
  EXPECT_EQ(self->exeName, fs::path(fs::read_symlink("/proc/self/exe")).filename().string());
  auto kid = std::find_if(list->begin(), list->end(),
                          [&](const ProcessEntry& p) { return p.pid == kids[0]; });
  ASSERT_NE(kid, list->end());
  EXPECT_EQ(kid->exeName, "sleep");

  c->killTree();
  EXPECT_TRUE(c->waitExit(5s));
  EXPECT_TRUE(waitGone(kids, 5s));
  // Ended but not reaped: the identifier stays ours until the object goes.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_FALSE(alive(pid));
  // Move assignment hands the old child to a temporary whose destructor reaps it, and only then is
  // the identifier released.
  c = ChildProcess();
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

TEST(ChildProcess, EndedChildIsLeftAloneAndMissingProgramFails) {
  auto c = ChildProcess::start("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->waitExit(5s));
  c->killTree();  // nothing left to end; must not fail or wait

  // A name with a slash skips searchPath and fails in launch; the bare name below already fails in
  // the PATH lookup.
  auto missing = ChildProcess::start("/nonexistent/browser", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("/nonexistent/browser"), std::string::npos);
  EXPECT_FALSE(ChildProcess::start("no-such-program-kp", {}).ok());
  EXPECT_EQ(processCommandLine(0), "");
  // Above the highest identifier Linux can assign (4194304), so there is no cmdline file to read.
  EXPECT_EQ(processCommandLine(999999999), "");
}

TEST(KillTree, EndsEveryDescendant) {
  auto c = ChildProcess::start("/bin/sh", {"-c", "sh -c 'sleep 30 & wait' & sleep 30; wait"});
  ASSERT_TRUE(c.ok());
  std::vector<int64_t> all{c->pid()};
  for (int i = 0; i < 100 && all.size() < 4; ++i) {
    std::this_thread::sleep_for(20ms);
    // Rebuilt from the root on each try. The loop goes by index because all grows while it is
    // walked, which brings in grandchildren: two shells and two sleeps make 4.
    all = {c->pid()};
    for (size_t k = 0; k < all.size(); ++k)
      for (int64_t kid : childrenOf(all[k])) all.push_back(kid);
  }
  ASSERT_EQ(all.size(), 4u);
  killTree(c->pid());
  EXPECT_TRUE(waitGone(all, 5s));
  // To kill(), 0 means the caller's own process group, so terminateProcess must refuse it before
  // sending anything.
  EXPECT_FALSE(terminateProcess(0));
}

}  // namespace
}  // namespace kp::os
