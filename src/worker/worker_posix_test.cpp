// The worker stops cleanly on the system's stop signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "testing/http_client.h"
#include "testing/testutil.h"

namespace kp {
namespace {

using testing::TempDir;

TEST(WorkerSignals, TerminationAndInterruptEndWithZero) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir data;
    uint16_t port = testing::freePort();
    std::string exe = testing::playerExe();
    std::string portText = std::to_string(port);
    std::string dir = data.str();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      unsetenv("DISPLAY");
      execl(exe.c_str(), exe.c_str(), "-worker", "-no-browser", "-data-dir", dir.c_str(), "-port",
            portText.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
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

}  // namespace
}  // namespace kp
