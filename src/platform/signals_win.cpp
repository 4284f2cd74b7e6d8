// Stop requests on Windows. A console process gets console control events; a
// windowed (GUI) process gets none, so a hidden top-level window on a thread
// of its own answers the log-off and shut-down messages. WM_CLOSE to that
// window (what an ordinary taskkill sends) is a termination request as well.
#include <windows.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/signals.h"
#include "platform/wide_win.h"

namespace kp::os {
namespace {

constexpr wchar_t kWindowClass[] = L"KovalendraPlayerStopWatcher";
constexpr UINT kQuitMessage = WM_APP + 1;

// State shared by the console handler and the window thread.
struct Shared {
  std::function<void()> onStop;
  std::chrono::milliseconds wait{0};
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool released = false;  // the watcher is gone: no more callbacks, no more holding

  // The callback runs under the lock, so once release() has returned no
  // callback is running or will run.
  void fire() {
    std::lock_guard lock(mu);
    if (fired || released) return;
    fired = true;
    onStop();
  }
  // Keeps the process from ending until the owner has finished stopping
  // (the watcher is destroyed) or the wait is over.
  void hold() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, wait, [this] { return released; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

std::mutex gMu;
std::shared_ptr<Shared> gActive;

std::shared_ptr<Shared> active() {
  std::lock_guard lock(gMu);
  return gActive;
}

BOOL WINAPI consoleHandler(DWORD type) {
  auto s = active();
  if (!s) return FALSE;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      s->fire();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process when this handler returns.
      s->fire();
      s->hold();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  auto* s = reinterpret_cast<Shared*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session may end as soon as this message returns.
      if (wp && s) {
        s->fire();
        s->hold();
      }
      return 0;
    case WM_CLOSE:
      if (s) s->fire();
      return 0;
    case kQuitMessage:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

Status registerClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return Error{"register window class: " + winErrorText(GetLastError())};
  return {};
}

}  // namespace

struct StopSignals::Impl {
  std::shared_ptr<Shared> shared;
  HWND hwnd = nullptr;
  std::thread thread;
};

StopSignals::StopSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<StopSignals>> StopSignals::start(std::function<void()> onStop,
                                                        StopSignalOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->onStop = std::move(onStop);
  shared->wait = options.endSessionWait;
  {
    std::lock_guard lock(gMu);
    if (gActive) return Error{"stop signals are already being watched"};
    gActive = shared;
  }
  auto fail = [](Error e) -> Result<std::unique_ptr<StopSignals>> {
    std::lock_guard lock(gMu);
    gActive.reset();
    return e;
  };
  if (auto st = registerClass(); !st) return fail(st.error());

  auto impl = std::make_unique<Impl>();
  impl->shared = shared;
  std::promise<Result<HWND>> created;
  auto createdFuture = created.get_future();
  Shared* raw = shared.get();
  impl->thread = std::thread([raw, &created] {
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, GetModuleHandleW(nullptr), raw);
    if (!hwnd) {
      created.set_value(Error{"create window: " + winErrorText(GetLastError())});
      return;
    }
    created.set_value(hwnd);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  auto hwnd = createdFuture.get();
  if (!hwnd) {
    impl->thread.join();
    return fail(hwnd.error());
  }
  impl->hwnd = *hwnd;
  // Console events come only to a process with a console; without one the
  // registration still succeeds and simply never fires.
  if (!SetConsoleCtrlHandler(consoleHandler, TRUE)) {
    PostMessageW(impl->hwnd, kQuitMessage, 0, 0);
    impl->thread.join();
    return fail(Error{"console handler: " + winErrorText(GetLastError())});
  }
  return std::unique_ptr<StopSignals>(new StopSignals(std::move(impl)));
}

StopSignals::~StopSignals() {
  impl_->shared->release();
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  PostMessageW(impl_->hwnd, kQuitMessage, 0, 0);
  impl_->thread.join();
  std::lock_guard lock(gMu);
  gActive.reset();
}

void raiseStopForTest() {
  struct Search {
    DWORD pid;
  } search{GetCurrentProcessId()};
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t cls[64] = {};
        GetClassNameW(hwnd, cls, 64);
        if (pid == reinterpret_cast<Search*>(lp)->pid && lstrcmpW(cls, kWindowClass) == 0)
          PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
}

void ignoreBrokenPipe() {}

}  // namespace kp::os
