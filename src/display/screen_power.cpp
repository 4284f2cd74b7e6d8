/*
 * Switches the display off and on with the opening hours. The loop asks whether the screen is
 * black now, hands the answer to ScreenPower::step and sleeps until the time it returns. Closing
 * sends one "off"; opening sends "on", then checks and repeats it until the display is on or the
 * attempts run out. When the loop ends, stop() restores a display still switched off.
 */
#include "display/screen_power.h"

#include <algorithm>

#include "platform/log.h"
#include "remote/remote_config.h"

namespace kp {

ScreenPowerSystem ScreenPowerSystem::real() {
  ScreenPowerSystem s;
  s.setPower = [](bool on) { return os::setDisplayPower(on); };
  s.power = [] { return os::displayPower(); };
  s.now = [] { return Clock::now(); };
  s.sleep = [](std::stop_token stop, std::chrono::nanoseconds d) { return sleepCtx(stop, d); };
  return s;
}

TimePoint ScreenPower::step(bool black, TimePoint now) {
  if (black) {
    if (phase_ == Phase::off) return now + timings_.look;
    // Also while an "on" is still being checked: the hours closed again.
    Status s = sys_.setPower(false);
    // The phase changes even when the command failed, so it is neither repeated nor logged at
    // every look. switchedOff_ keeps the difference for the opening.
    phase_ = Phase::off;
    switchedOff_ = s.ok();
    if (s)
      logLine("экран выключен: точка закрыта по часам работы");
    else
      logf("экран не выключить: {}", s.message());
    return now + timings_.look;
  }
  switch (phase_) {
    case Phase::idle:
      return now + timings_.look;
    case Phase::off:
      if (!switchedOff_) {
        // Never switched off, so there is nothing to switch on.
        phase_ = Phase::idle;
        return now + timings_.look;
      }
      // Both belong to one opening and must be reset before sendOn(), which counts the first
      // command.
      attempts_ = 0;
      lastError_.clear();
      sendOn();
      phase_ = Phase::switching;
      return now + timings_.onCheck;
    case Phase::switching: {
      os::DisplayPower p = sys_.power();
      // The state is read before the count is weighed, so the last command gets its check too.
      // With the default timings, "on" goes out at 0, 5, 10 and 15 seconds, and the check at 20
      // seconds ends it.
      if (p == os::DisplayPower::on || attempts_ >= timings_.onAttempts) {
        finishOn(p);
        return now + timings_.look;
      }
      // Off, or no way to tell: once more, up to the limit.
      sendOn();
      return now + timings_.onCheck;
    }
  }
  return now + timings_.look;
}

void ScreenPower::sendOn() {
  // Counted before sending, so a failed command uses up an attempt as well.
  ++attempts_;
  if (Status s = sys_.setPower(true); !s) lastError_ = s.message();
}

void ScreenPower::finishOn(os::DisplayPower p) {
  phase_ = Phase::idle;
  switchedOff_ = false;
  // An unknown state is reported as switched on only when no command of this opening failed.
  if (p == os::DisplayPower::on) {
    if (attempts_ == 1)
      logLine("экран включён: точка открылась");
    else
      logf("экран включён: точка открылась (команда включения повторена, всего {})", attempts_);
  } else if (p == os::DisplayPower::unknown && lastError_.empty()) {
    logf(
        "экран включён: точка открылась (команд включения: {}; состояние экрана система не "
        "сообщает)",
        attempts_);
  } else {
    logf("экран не включился: команд включения {}, {}", attempts_,
         lastError_.empty() ? std::string("экран остался выключенным") : lastError_);
  }
}

void ScreenPower::stop() {
  // In the switching phase an "on" has already been sent, so nothing is added here.
  if (phase_ != Phase::off || !switchedOff_) return;
  phase_ = Phase::idle;
  switchedOff_ = false;
  if (Status s = sys_.setPower(true))
    logLine("экран включён: показ остановлен");
  else
    logf("экран не включился: {}", s.message());
}

void runScreenPower(std::stop_token stop, App& app) {
  // Static because ScreenPower holds references to both for as long as it runs.
  static const ScreenPowerTimings timings;
  static const ScreenPowerSystem sys = ScreenPowerSystem::real();
  runScreenPower(stop, app, sys, timings);
}

void runScreenPower(std::stop_token stop, App& app, const ScreenPowerSystem& sys,
                    const ScreenPowerTimings& timings) {
  ScreenPower power(sys, timings);
  while (!stop.stop_requested()) {
    TimePoint now = sys.now();
    TimePoint next = power.step(blackNow(app, now), now);
    // A clock set back or far forward never stretches a wait beyond its pace.
    auto longest = std::chrono::nanoseconds(std::max(timings.look, timings.onCheck));
    auto wait =
        std::clamp<std::chrono::nanoseconds>(next - now, std::chrono::nanoseconds(0), longest);
    // Leaves by break, not return, so that power.stop() below still runs.
    if (!sys.sleep(stop, wait)) break;
  }
  power.stop();
}

}  // namespace kp
