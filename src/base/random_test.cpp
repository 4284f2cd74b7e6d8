#include "base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace kp {
namespace {

TEST(Random, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(randomBytes(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string b = randomBytes(16);
    ASSERT_EQ(b.size(), 16u);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Random, UniformStaysBelowTheBound) {
  EXPECT_EQ(randomUniform(0), 0u);
  EXPECT_EQ(randomUniform(1), 0u);
  for (uint64_t bound :
       {uint64_t{2}, uint64_t{3}, uint64_t{900000}, (uint64_t{1} << 63) + 1, UINT64_MAX}) {
    for (int i = 0; i < 50; ++i) ASSERT_LT(randomUniform(bound), bound) << bound;
  }
}

TEST(Random, UniformHasNoModuloBias) {
  // With a bound of 3 * 2^62, taking a 64-bit value modulo the bound makes
  // the lowest third twice as likely as the others (1/2 instead of 1/3).
  const uint64_t bound = 3 * (uint64_t{1} << 62);
  // (Few draws: the generator is slow under wine.)
  const int n = 600;
  int low = 0;
  for (int i = 0; i < n; ++i) low += randomUniform(bound) < (uint64_t{1} << 62);
  // Expected 200, standard deviation about 11.5; a biased draw gives 300.
  EXPECT_GT(low, 155);
  EXPECT_LT(low, 245);

  // Small bound: every value appears about equally often (chi-square, 5
  // degrees of freedom; 30 is far beyond the 0.1% quantile of 20.5).
  int counts[6] = {};
  const int m = 600;
  for (int i = 0; i < m; ++i) ++counts[randomUniform(6)];
  double chi = 0;
  for (int c : counts) chi += (c - m / 6.0) * (c - m / 6.0) / (m / 6.0);
  EXPECT_LT(chi, 30.0);
}

}  // namespace
}  // namespace kp
