#include "platform/protect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>

#include "base/fs.h"
#include "platform/os.h"

namespace kp::os {
namespace {

// Points the per-user configuration folder (where the Linux key lives) at a
// fresh folder for the test.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = getEnv("XDG_CONFIG_HOME");
    dir_ = std::filesystem::temp_directory_path() /
           ("kp-protect-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    setEnv("XDG_CONFIG_HOME", pathUtf8(dir_));
  }
  void TearDown() override {
    setEnv("XDG_CONFIG_HOME", saved_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::optional<std::string> saved_;
  std::filesystem::path dir_;
};

TEST_F(ProtectTest, RoundTripsAnyBytes) {
  const std::string cases[] = {
      "",
      "d7f3a9c2e1b84f6a9e0c3d5b7a1f2e4c",
      std::string("\0\x01\xff token\0", 10),
      "токен устройства",
      std::string(10000, 'x'),
  };
  for (const auto& plain : cases) {
    auto blob = protectSecret(plain);
    ASSERT_TRUE(blob) << blob.error().message;
    if (plain.size() >= 8) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    auto back = unprotectSecret(*blob);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
  // Protecting the same text twice gives different blobs; both open.
  auto a = protectSecret("same");
  auto b = protectSecret("same");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*unprotectSecret(*a), "same");
  EXPECT_EQ(*unprotectSecret(*b), "same");
}

TEST_F(ProtectTest, RejectsDamagedOrForeignData) {
  auto blob = protectSecret("d7f3a9c2e1b84f6a9e0c3d5b7a1f2e4c");
  ASSERT_TRUE(blob) << blob.error().message;
  std::string flippedLast = *blob;
  flippedLast.back() ^= 0x01;
  const std::string cases[] = {
      "",
      "d7f3a9c2e1b84f6a9e0c3d5b7a1f2e4c",  // a token in plain, as old files hold it
      blob->substr(0, blob->size() - 1),
      blob->substr(0, 20),
      flippedLast,  // the end of the blob is its authentication on both systems
  };
  for (const auto& bad : cases) {
    auto r = unprotectSecret(bad);
    ASSERT_FALSE(r) << "accepted " << bad.size() << " bytes";
    EXPECT_FALSE(r.error().message.empty());
  }
}

}  // namespace
}  // namespace kp::os
