// Stop signals on Linux: a handler that only writes a byte to a pipe, and a
// watcher thread that reads the pipe and calls the callback. The handler is
// process-wide, so it does not matter which thread the kernel picks.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace kp::os {
namespace {

constexpr char kSignalByte = 1;
constexpr char kQuitByte = 0;

// The pipe lives as long as the process: a handler still running on another
// thread while a watcher ends can never write into a closed or reused
// descriptor.
int gPipe[2] = {-1, -1};
std::atomic<bool> gActive{false};

void onSignal(int) {
  int saved = errno;
  char b = kSignalByte;
  (void)!::write(gPipe[1], &b, 1);
  errno = saved;
}

Status openPipe() {
  static std::once_flag once;
  static int err = 0;
  std::call_once(once, [] {
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) err = errno;
  });
  if (err) return Error{std::string("pipe: ") + std::strerror(err)};
  return {};
}

void drainPipe() {
  char buf[64];
  while (::read(gPipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct StopSignals::Impl {
  std::function<void()> onStop;
  std::vector<int> signals;
  std::vector<struct sigaction> previous;
  std::thread watcher;

  void run() {
    // The process may have been started with these signals blocked (the mask
    // is inherited through exec); this thread must be able to take them.
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    bool fired = false;
    for (;;) {
      pollfd p{gPipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char buf[64];
      ssize_t n = ::read(gPipe[0], buf, sizeof buf);
      if (n <= 0) continue;
      bool quit = false;
      bool signalled = false;
      for (ssize_t i = 0; i < n; ++i) (buf[i] == kQuitByte ? quit : signalled) = true;
      if (signalled && !fired) {
        fired = true;
        onStop();
      }
      if (quit) return;
    }
  }
};

StopSignals::StopSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StopSignals>> StopSignals::start(std::function<void()> onStop,
                                                        StopSignalOptions options) {
  if (auto st = openPipe(); !st) return st.error();
  if (gActive.exchange(true)) return Error{"stop signals are already being watched"};
  drainPipe();

  auto impl = std::make_unique<Impl>();
  impl->onStop = std::move(onStop);
  impl->signals = {SIGINT, SIGTERM};
  if (options.hangup) impl->signals.push_back(SIGHUP);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : impl->signals) {
    struct sigaction old {};
    if (::sigaction(s, &sa, &old) != 0) {
      int err = errno;
      for (size_t i = 0; i < impl->previous.size(); ++i)
        ::sigaction(impl->signals[i], &impl->previous[i], nullptr);
      gActive = false;
      return Error{std::string("sigaction: ") + std::strerror(err)};
    }
    impl->previous.push_back(old);
  }
  Impl* raw = impl.get();
  impl->watcher = std::thread([raw] { raw->run(); });
  return std::unique_ptr<StopSignals>(new StopSignals(std::move(impl)));
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < impl_->signals.size(); ++i)
    ::sigaction(impl_->signals[i], &impl_->previous[i], nullptr);
  char b = kQuitByte;
  while (::write(gPipe[1], &b, 1) < 0 && errno == EINTR) {
  }
  impl_->watcher.join();
  gActive = false;
}

void raiseStopForTest() { ::kill(::getpid(), SIGTERM); }

namespace {
void onBrokenPipe(int) {}
}  // namespace

void ignoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = onBrokenPipe;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kp::os
