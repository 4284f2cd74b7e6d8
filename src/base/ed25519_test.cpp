// Ed25519 against the test vectors of RFC 8032 (section 7.1).
#include "base/ed25519.h"

#include <gtest/gtest.h>

namespace kp {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Vector {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

const Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, RfcVectorsSignVerifyAndDerive) {
  for (const auto& v : kVectors) {
    std::string seed = unhex(v.seed), pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    auto derived = ed25519::publicKeyOf(seed);
    ASSERT_TRUE(derived.ok()) << derived.error().message;
    EXPECT_EQ(*derived, pub);
    auto made = ed25519::sign(seed, msg);
    ASSERT_TRUE(made.ok()) << made.error().message;
    EXPECT_EQ(*made, sig);
    EXPECT_TRUE(ed25519::verify(pub, msg, sig));
  }
}

TEST(Ed25519, RejectsAlteredInputsAndWrongLengths) {
  const auto& v = kVectors[1];
  std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
  std::string badSig = sig;
  badSig[10] ^= 1;
  EXPECT_FALSE(ed25519::verify(pub, msg, badSig));
  EXPECT_FALSE(ed25519::verify(pub, "\x73", sig));
  EXPECT_FALSE(ed25519::verify(unhex(kVectors[0].pub), msg, sig));
  EXPECT_FALSE(ed25519::verify(pub.substr(1), msg, sig));
  EXPECT_FALSE(ed25519::verify(pub, msg, sig.substr(0, 63)));
  EXPECT_FALSE(ed25519::verify(pub, msg, sig + "x"));
  EXPECT_FALSE(ed25519::sign("short", msg).ok());

  std::string fresh = ed25519::newSeed();
  EXPECT_EQ(fresh.size(), ed25519::kSeedSize);
  EXPECT_NE(fresh, ed25519::newSeed());
  auto freshPub = ed25519::publicKeyOf(fresh);
  ASSERT_TRUE(freshPub.ok());
  auto freshSig = ed25519::sign(fresh, "anything");
  ASSERT_TRUE(freshSig.ok());
  EXPECT_TRUE(ed25519::verify(*freshPub, "anything", *freshSig));
}

}  // namespace
}  // namespace kp
