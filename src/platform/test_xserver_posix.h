// Test support: real X servers (Xvfb, or Xorg with the dummy video driver)
// started on a free display number and always stopped again, plus small
// helpers to run X client programs against them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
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

#include "platform/os.h"
#include "testing/testutil.h"

namespace kp::testing {

// Sets an environment variable for the life of the guard, then restores it.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(os::getEnv(name_)) {
    os::setEnv(name_, value);
  }
  ~EnvGuard() { os::setEnv(name_, old_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs a program with extra environment entries ("NAME=value"), waits for it
// and returns its exit status (-1 when it could not run or was killed) and its
// output (standard output and error together).
inline std::pair<int, std::string> runProgram(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env = {}) {
  // Everything the child needs is built before fork: other threads may hold
  // the allocator's lock at that moment.
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : env)
      replaced = replaced || entry.rfind(extra.substr(0, extra.find('=') + 1), 0) == 0;
    if (!replaced) envText.push_back(entry);
  }
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = argv;
  std::vector<char*> args;
  for (auto& a : argText) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  pid_t pid = fork();
  if (pid < 0) return {-1, "fork failed"};
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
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
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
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
  static std::unique_ptr<XServer> xvfb(int w, int h, std::string* err) {
    auto s = std::unique_ptr<XServer>(new XServer);
    std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
    if (!s->start({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, err))
      return nullptr;
    return s;
  }

  // Xorg with the dummy video driver: sixteen outputs (DUMMY0...DUMMY15) that
  // xrandr can switch on and place, each one a monitor. Needs root.
  static std::unique_ptr<XServer> xorgDummy(std::string* err) {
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
    if (!s->start({"Xorg", "-config", conf, "-logfile", s->dir_.file("Xorg.log"), "-nolisten",
                   "tcp", "-noreset", "-novtswitch"},
                  err))
      return nullptr;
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

  bool start(std::vector<std::string> argv, std::string* err) {
    int fds[2];
    if (pipe(fds) != 0) {
      *err = "pipe failed";
      return false;
    }
    argv.push_back("-displayfd");
    argv.push_back(std::to_string(fds[1]));
    std::string log = dir_.file("server.out");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
      *err = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setpgid(0, 0);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      close(fds[0]);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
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
      *err = text.str();
      stop();
      return false;
    }
    display_ = ":" + number;
    return true;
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
