// Test support: real X servers (Xvfb, or Xorg with the dummy video driver)
// started on a free display number and always stopped again, plus small
// helpers to run X client programs against them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/launch.h"
#include "platform/os.h"
#include "platform/processes.h"
#include "testing/testutil.h"

namespace kp::testing {

// Runs a program with extra environment entries ("NAME=value"), waits for it
// and returns its exit status (-1 when it could not run or was killed) and its
// output (standard output and error together).
inline std::pair<int, std::string> runProgram(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env = {}) {
  if (argv.empty()) return {-1, "no program"};
  std::string program = argv[0].find('/') == std::string::npos ? os::searchPath(argv[0]) : argv[0];
  if (program.empty()) return {-1, argv[0] + ": not found in PATH"};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  os::OwnedHandle readEnd(fds[0]), writeEnd(fds[1]);
  os::LaunchOptions o;
  o.args.assign(argv.begin() + 1, argv.end());
  o.argv0 = argv[0];
  for (const auto& e : env) o.env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  o.out.handle = o.err.handle = fds[1];
  auto started = os::launch(program, o);
  writeEnd.reset();
  if (!started) return {-1, started.error().message};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  while (waitpid(static_cast<pid_t>(started->pid), &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// An X server of its own for one test (or one suite). The display number is
// chosen by the server (-displayfd), so parallel test runs never collide. The
// server is stopped by the destructor, and dies with the test process if that
// crashes.
class XServer {
 public:
  // Xvfb with one screen of the given size.
  static Result<std::unique_ptr<XServer>> xvfb(int w, int h) {
    auto s = std::unique_ptr<XServer>(new XServer);
    std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
    if (auto st = s->start({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}); !st)
      return st.error();
    return s;
  }

  // Xorg with the dummy video driver: sixteen outputs (DUMMY0...DUMMY15) that
  // xrandr can switch on and place, each one a monitor. Needs root.
  static Result<std::unique_ptr<XServer>> xorgDummy() {
    auto s = std::unique_ptr<XServer>(new XServer);
    std::string conf = s->dir_.file("xorg.conf");
    std::ofstream(conf) << R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 4096
  EndSubSection
EndSection
)";
    if (auto st = s->start({"Xorg", "-config", conf, "-logfile", s->dir_.file("Xorg.log"),
                            "-nolisten", "tcp", "-noreset", "-novtswitch"});
        !st)
      return st.error();
    return s;
  }

  ~XServer() { stop(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":<n>"
  const std::string& display() const { return display_; }
  // The socket of the server, for tests that talk to it directly.
  std::string socketPath() const { return "/tmp/.X11-unix/X" + display_.substr(1); }

  // Runs an X client program (xrandr, xset...) against this server.
  std::pair<int, std::string> run(const std::vector<std::string>& argv) const {
    return runProgram(argv, {"DISPLAY=" + display_});
  }

 private:
  XServer() = default;

  Status start(std::vector<std::string> argv) {
    std::string program = os::searchPath(argv[0]);
    if (program.empty()) {
      return Error{argv[0] + ": not found in PATH"};
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return Error{"pipe failed"};
    }
    argv.push_back("-displayfd");
    argv.push_back(std::to_string(fds[1]));
    std::string log = dir_.file("server.out");
    os::OwnedHandle out(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A group of its own, and it dies with the test process if that crashes.
    os::LaunchOptions o;
    o.args.assign(argv.begin() + 1, argv.end());
    o.argv0 = argv[0];
    o.out.handle = o.err.handle = out.get();
    o.inherit = {fds[1]};
    o.newProcessGroup = true;
    o.dieWithParent = true;
    auto started = os::launch(program, o);
    close(fds[1]);
    if (!started) {
      close(fds[0]);
      return Error{argv[0] + ": " + started.error().message};
    }
    pid_ = static_cast<pid_t>(started->pid);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n == 1 && c != '\n') {
          number += c;
          continue;
        }
        if (n == 1 || n == 0) break;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
    close(fds[0]);
    if (number.empty() || pid_ < 0) {
      std::stringstream text;
      text << argv[0] << " did not start; its output:\n" << std::ifstream(log).rdbuf();
      stop();
      return Error{text.str()};
    }
    display_ = ":" + number;
    return Status::success();
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kp::testing
