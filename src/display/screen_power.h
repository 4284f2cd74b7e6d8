// Screen power by opening hours: while the point's hours make the screen
// black, the display itself is switched off; at opening it is switched on and
// checked, and the "on" is repeated a few times, seconds apart, when the
// display did not come back (many displays miss the first command). Only a
// display this task switched off is ever switched on by it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "app/app.h"
#include "base/error.h"
#include "platform/display_power.h"

namespace kp {

// The task's timings. Tests shorten them; the program uses these.
struct ScreenPowerTimings {
  std::chrono::milliseconds look{10000};    // how often the opening hours are looked at
  std::chrono::milliseconds onCheck{5000};  // from an "on" to its check (and the next "on")
  int onAttempts = 4;                       // "on" commands at most, the first one included
};

// What the task asks of the system. real() is the real thing; tests put in
// scripted ones.
struct ScreenPowerSystem {
  std::function<Status(bool on)> setPower;
  std::function<os::DisplayPower()> power;
  std::function<TimePoint()> now;
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> sleep;

  static ScreenPowerSystem real();
};

// The decisions, one look at a time, on the times given (a scripted clock in
// tests). Logs one line per switch.
class ScreenPower {
 public:
  ScreenPower(const ScreenPowerSystem& sys, const ScreenPowerTimings& timings)
      : sys_(sys), timings_(timings) {}

  // One look, with whether the opening hours make the screen black at `now`;
  // returns when the next look is due.
  TimePoint step(bool black, TimePoint now);
  // The worker stops: a display switched off here is switched on again, once.
  void stop();

 private:
  enum class Phase {
    idle,       // the display as the system keeps it
    off,        // switched off for the closed hours (or tried to)
    switching,  // "on" sent, to be checked
  };

  void sendOn();
  void finishOn(os::DisplayPower p);

  const ScreenPowerSystem& sys_;
  const ScreenPowerTimings& timings_;
  Phase phase_ = Phase::idle;
  bool switchedOff_ = false;  // the "off" command went through
  int attempts_ = 0;          // "on" commands sent for this opening
  std::string lastError_;     // of the last failed "on" command
};

// Runs until the token is cancelled; then switches on a display it switched off.
void runScreenPower(std::stop_token stop, App& app);
void runScreenPower(std::stop_token stop, App& app, const ScreenPowerSystem& sys,
                    const ScreenPowerTimings& timings);

}  // namespace kp
