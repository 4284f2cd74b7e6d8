#include <gtest/gtest.h>

#include "platform/display_power.h"

namespace kp {
namespace {

// The commands go out as posted messages, so they succeed whether or not a
// display obeys; whether it did cannot be read back on Windows.
TEST(DisplayPowerWin, CommandsArePostedAndTheStateIsNotReported) {
  for (bool on : {false, true}) EXPECT_TRUE(os::setDisplayPower(on).ok()) << on;
  EXPECT_EQ(os::displayPower(), os::DisplayPower::unknown);
}

}  // namespace
}  // namespace kp
