#include "base/base64.h"

#include <gtest/gtest.h>

namespace kp {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(base64Encode(plain), text) << plain;
    auto back = base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Every length modulo three, so each padding form meets high bytes.
  for (size_t cut : {256u, 255u, 254u}) {
    std::string bytes = all.substr(0, cut);
    std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64Encode("\xfb\xff\xbf"), "+/+/");
}

TEST(Base64, RejectsMalformedText) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // length not a multiple of four
      "Zm9vY",     // length not a multiple of four
      "Z===",      // too much padding
      "====",      // padding only
      "Zm=v",      // padding inside a group
      "Zg==Zm9v",  // padding before the end
      "Zm9v\n",    // white space
      " Zm9v",     // white space
      "Zm-_",      // URL-safe alphabet
      "Zm9v*A==",  // foreign character
      "Zh==",      // unused bits not zero
      "Zm9=",      // unused bits not zero
  };
  for (const char* text : bad) EXPECT_FALSE(base64Decode(text)) << text;
  EXPECT_FALSE(base64Decode(std::string_view("Zm\0v", 4)));
}

}  // namespace
}  // namespace kp
