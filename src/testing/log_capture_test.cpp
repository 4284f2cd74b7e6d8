// The one log capture of the tests: the backend fixture's and the plain
// header give the same class.
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include "testing/backend_fixture.h"

namespace kp::testing {
namespace {

TEST(LogCapture, MessagesWithoutStampOrLineEnd) {
  LogCapture logs;
  logLine("первая");
  logLine("вторая\r\n");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"первая", "вторая"}));
  EXPECT_EQ(logs.count("вто"), 1);
  logs.clear();
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace kp::testing
