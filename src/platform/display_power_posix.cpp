// Display power under X: the DPMS extension's forced level. Each call opens a
// connection of its own and closes it again, so nothing stays connected to a
// server that may go away.
//
// Xlib ends the process on a lost connection or an unhandled protocol error
// unless told otherwise: the connection gets an exit handler that returns, and
// protocol errors are collected instead of ending the process. No other part
// of the program keeps an Xlib connection (the rest goes through XCB).
#include <mutex>
#include <string>

#include "platform/display_power.h"
#include "platform/os.h"

// Xlib defines Status as a macro: its headers come after ours.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#undef Status

namespace kp::os {
namespace {

// Serialises the calls: the error handler below is process-wide.
std::mutex mu;
// Protocol errors seen since the last reset; written only under mu.
int protocolErrors = 0;
// DPMS was off on the server and this process turned it on to force a level.
bool enabledHere = false;

int onXError(Display*, XErrorEvent*) {
  ++protocolErrors;
  return 0;
}

void keepRunning(Display*, void*) {}

class Connection {
 public:
  Connection() {
    static std::once_flag once;
    std::call_once(once, [] {
      XInitThreads();
      XSetErrorHandler(onXError);
    });
    auto name = getEnv("DISPLAY");
    if (!name || name->empty()) return;
    d_ = XOpenDisplay(name->c_str());
    if (d_) XSetIOErrorExitHandler(d_, keepRunning, nullptr);
  }
  ~Connection() {
    if (d_) XCloseDisplay(d_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return d_; }

 private:
  Display* d_ = nullptr;
};

// Whether the connection has DPMS, or why not.
Status dpmsThere(Display* d) {
  if (!d) return Error{"нет связи с X-сервером"};
  int event = 0, error = 0;
  if (!DPMSQueryExtension(d, &event, &error)) return Error{"X-сервер без расширения DPMS"};
  if (!DPMSCapable(d)) return Error{"дисплей не управляется через DPMS"};
  return {};
}

}  // namespace

Status setDisplayPower(bool on) {
  std::lock_guard<std::mutex> lk(mu);
  Connection conn;
  Display* d = conn.get();
  if (Status dpms = dpmsThere(d); !dpms) return dpms;
  protocolErrors = 0;
  CARD16 level = 0;
  BOOL enabled = False;
  if (!DPMSInfo(d, &level, &enabled)) return Error{"состояние DPMS не прочитать"};
  if (!enabled) {
    // With DPMS disabled the server holds the display on already.
    if (on) return {};
    // A level can be forced only while DPMS is enabled.
    DPMSEnable(d);
    enabledHere = true;
  }
  DPMSForceLevel(d, on ? DPMSModeOn : DPMSModeOff);
  // Left as it was found once the display is on again.
  if (on && enabledHere) {
    DPMSDisable(d);
    enabledHere = false;
  }
  XSync(d, False);
  if (protocolErrors > 0) return Error{"X-сервер отказал в команде DPMS"};
  return {};
}

DisplayPower displayPower() {
  std::lock_guard<std::mutex> lk(mu);
  Connection conn;
  Display* d = conn.get();
  if (!dpmsThere(d)) return DisplayPower::unknown;
  CARD16 level = 0;
  BOOL enabled = False;
  if (!DPMSInfo(d, &level, &enabled)) return DisplayPower::unknown;
  // Without DPMS enabled the server keeps the display on.
  if (!enabled || level == DPMSModeOn) return DisplayPower::on;
  return DisplayPower::off;
}

}  // namespace kp::os
