// A run split into shards (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) picks its
// tests before the first one starts; after that the two variables are only
// in the way: a test that starts this program again to run one test of its
// own (a helper process) would pass them on, and the helper would run its
// shard of that one test, which is none in every shard but the first.
#include <gtest/gtest.h>

#include "platform/os.h"

namespace kp::testing {
namespace {

class ForgetShards : public ::testing::Environment {
 public:
  void SetUp() override {
    os::setEnv("GTEST_TOTAL_SHARDS", std::nullopt);
    os::setEnv("GTEST_SHARD_INDEX", std::nullopt);
  }
};

[[maybe_unused]] ::testing::Environment* const kForgetShards =
    ::testing::AddGlobalTestEnvironment(new ForgetShards);

}  // namespace
}  // namespace kp::testing
