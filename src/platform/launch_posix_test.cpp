// The launcher on Linux: what the child gets of ours (descriptors, signals,
// process group, session), how a failure reaches the caller, and that no
// start leaves anything to reap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/launch.h"
#include "testing/proc_posix.h"
#include "testing/testutil.h"

namespace kp::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string fdTarget(const std::string& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

// The descriptor numbers a process has open.
std::set<int> openFds(int64_t pid) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.insert(std::stoi(e.path().filename().string()));
  return out;
}

// A field of /proc/<pid>/status ("SigBlk", "SigIgn"...).
std::string statusField(int64_t pid, const std::string& name) {
  std::string text = testing::readText("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return {};
  size_t from = text.find_first_not_of(" \t", at + name.size() + 2);
  return text.substr(from, text.find('\n', from) - from);
}

bool nothingToReap() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Ends a started process: ours to reap when attached, init's otherwise.
void finish(const Launched& l, LaunchMode mode) {
  ::kill(static_cast<pid_t>(l.pid), SIGKILL);
  if (mode == LaunchMode::Attached) ::waitpid(static_cast<pid_t>(l.pid), nullptr, 0);
}

class LaunchModes : public ::testing::TestWithParam<LaunchMode> {};

// Descriptors without close-on-exec (as a library's socket may be), a
// blocked and an ignored signal: none of it reaches the child; the
// descriptor handed over does, under its own number.
TEST_P(LaunchModes, ChildGetsOnlyWhatIsNamed) {
  const LaunchMode mode = GetParam();
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int given[2];
  ASSERT_EQ(::pipe(given), 0);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  auto oldTerm = ::signal(SIGTERM, SIG_IGN);

  LaunchOptions o;
  o.args = {"30"};
  o.mode = mode;
  o.inherit = {given[1]};
  // Our standard output as the child's error stream: a source among the
  // standard numbers must survive the placing of the others.
  o.err.handle = 1;
  auto l = launch("/bin/sleep", o);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::signal(SIGTERM, oldTerm);
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_GT(l->pid, 0);

  std::string fds = "/proc/" + std::to_string(l->pid) + "/fd/";
  // The program itself opens and closes files while it loads: a descriptor
  // of ours would stay.
  const std::set<int> expected{0, 1, 2, given[1]};
  // The loader opens the program's libraries on the first free numbers after
  // the exec: the set counts once the program sleeps.
  EXPECT_TRUE(testing::waitUntilAsleep(l->pid));
  EXPECT_EQ(openFds(l->pid), expected);
  EXPECT_EQ(fdTarget(fds + "0"), "/dev/null");
  EXPECT_EQ(fdTarget(fds + "1"), "/dev/null");
  EXPECT_EQ(fdTarget(fds + "2"), fdTarget("/proc/self/fd/1"));
  EXPECT_EQ(fdTarget(fds + std::to_string(given[1])),
            fdTarget("/proc/self/fd/" + std::to_string(given[1])));
  EXPECT_EQ(statusField(l->pid, "SigBlk"), "0000000000000000");
  // Signals 32 and 33 are the C library's own: its sigaction refuses them, so
  // an ignore set further up (GNU make sets one) reaches every child alike.
  const uint64_t libcOwn = (uint64_t{1} << 31) | (uint64_t{1} << 32);
  EXPECT_EQ(std::stoull(statusField(l->pid, "SigIgn"), nullptr, 16) & ~libcOwn, 0u)
      << statusField(l->pid, "SigIgn");

  if (mode == LaunchMode::Detached) {
    // Its own session, adopted by another parent; ours has nothing to reap.
    EXPECT_NE(::getsid(static_cast<pid_t>(l->pid)), ::getsid(0));
    EXPECT_NE(statusField(l->pid, "PPid"), std::to_string(::getpid()));
    EXPECT_TRUE(nothingToReap());
  } else {
    EXPECT_EQ(statusField(l->pid, "PPid"), std::to_string(::getpid()));
    EXPECT_EQ(::getpgid(static_cast<pid_t>(l->pid)), ::getpgrp());
  }
  finish(*l, mode);
  ::close(sock);
  ::close(given[0]);
  ::close(given[1]);
}

// A failure before or at the exec comes back in the system's words, and
// the process that failed is gone without a trace.
TEST_P(LaunchModes, FailureInTheChildIsReported) {
  const LaunchMode mode = GetParam();
  testing::TempDir dir;
  testing::writeText(dir.file("text"), "not a program");  // no execute permission
  struct Case {
    std::string program;
    std::string workDir;
    std::string error;
  } cases[] = {
      {dir.file("missing"), "", "No such file or directory"},
      {dir.file("text"), "", "Permission denied"},
      {"/bin/true", dir.file("gone"),
       "working folder " + dir.file("gone") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    LaunchOptions o;
    o.mode = mode;
    o.workDir = c.workDir;
    auto l = launch(c.program, o);
    ASSERT_FALSE(l) << c.program;
    EXPECT_EQ(l.error().message, c.error);
    EXPECT_TRUE(nothingToReap()) << c.program;
  }
}

INSTANTIATE_TEST_SUITE_P(, LaunchModes,
                         ::testing::Values(LaunchMode::Attached, LaunchMode::Detached),
                         [](const auto& info) {
                           return info.param == LaunchMode::Attached ? "Attached" : "Detached";
                         });

TEST(LaunchPosix, PipesGroupAndParentDeath) {
  // Pipes for all three streams, our ends given back.
  LaunchOptions o;
  o.args = {"-c", "read line; echo \"out:$line\"; echo err >&2"};
  o.in.pipe = o.out.pipe = o.err.pipe = true;
  o.newProcessGroup = true;
  auto l = launch("/bin/sh", o);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(::getpgid(static_cast<pid_t>(l->pid)), l->pid);
  ASSERT_EQ(::write(static_cast<int>(l->in.get()), "hi\n", 3), 3);
  l->in.reset();
  auto readAll = [](const OwnedHandle& h) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(static_cast<int>(h.get()), buf, sizeof buf)) > 0)
      text.append(buf, static_cast<size_t>(n));
    return text;
  };
  EXPECT_EQ(readAll(l->out), "out:hi\n");
  EXPECT_EQ(readAll(l->err), "err\n");
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(l->pid), &status, 0), l->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Started from a thread that then ends: the child goes with it.
  LaunchOptions d;
  d.args = {"30"};
  d.dieWithParent = true;
  Result<Launched> helper = Error{"not started"};
  std::thread([&] { helper = launch("/bin/sleep", d); }).join();
  ASSERT_TRUE(helper) << helper.error().message;
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(helper->pid), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGKILL);
}

}  // namespace
}  // namespace kp::os
