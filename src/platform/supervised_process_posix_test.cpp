// The worker's process on Linux: exit statuses, signals, and the whole tree
// ended at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/supervised_process.h"
#include "testing/fake_player.h"

namespace kp {
namespace {

using testing::TempDir;

// Alive and not a zombie.
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

TEST(SupervisedProcessPosix, ReportsStatusesAndSignals) {
  TempDir dir;
  std::string exe = dir.file("KovalendraPlayer");
  testing::installFakePlayer(exe, "run 0 7\n");
  auto p = os::SupervisedProcess::start(exe, {"-reset", "--worker"});
  ASSERT_TRUE(p) << p.error().message;
  auto st = (*p)->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 7u);
  EXPECT_EQ(testing::fakePlayerStarts(exe), (std::vector<std::string>{"worker -reset --worker"}));

  // An interrupt request is SIGINT; a process ended by it has no exit status.
  testing::installFakePlayer(exe, "run 60000 0\n");
  auto q = os::SupervisedProcess::start(exe, {"--worker"});
  ASSERT_TRUE(q);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE((*q)->interrupt());
  st = (*q)->wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGINT);
  // Once reaped, the process is no longer signalled.
  EXPECT_FALSE((*q)->interrupt());

  EXPECT_FALSE(os::SupervisedProcess::start(dir.file("missing"), {}));
}

TEST(SupervisedProcessPosix, KillTreeEndsTheProcessAndWhatItStarted) {
  TempDir dir;
  std::string exe = dir.file("KovalendraPlayer");
  testing::installFakePlayer(exe, "deaf\ngrandchild\nrun 60000 0\n");
  auto p = os::SupervisedProcess::start(exe, {"--worker"});
  ASSERT_TRUE(p);
  pid_t child = 0;
  for (int i = 0; i < 100 && child == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string text = testing::readText(exe + ".script.child");
    if (!text.empty()) child = std::stoi(text);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(running(child));
  std::thread waiter;
  Result<os::ExitStatus> st = Error{"not yet"};
  waiter = std::thread([&] { st = (*p)->wait(); });
  (*p)->killTree();
  waiter.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  for (int i = 0; i < 100 && running(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(running(child));
  (*p)->killTree();  // after the end: nothing happens
}

}  // namespace
}  // namespace kp
