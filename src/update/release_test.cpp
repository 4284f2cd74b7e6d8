// The signed release message and its check against the release key.
#include "update/release.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/ed25519.h"

namespace kp {
namespace {

// SHA-256 of the four bytes "test", in the lower-case form that goes into the signed message.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ReleaseMessage, ContextVersionAndLowerCaseDigestOnTheirOwnLines) {
  // Pins the context's length, because changing that text changes the signed bytes and makes
  // existing signatures fail.
  EXPECT_EQ(kReleaseContext.size(), 24u);
  EXPECT_EQ(
      releaseMessage("1.4.0", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
      std::string(kReleaseContext) + "\n1.4.0\n" + kDigest + "\n");
}

// Signs with a fresh key pair, then varies one input at a time, so each refusal can be put down to
// that input.
TEST(VerifySignature, KeyAndSignatureCases) {
  std::string seed = ed25519::newSeed();
  std::string key = base64Encode(*ed25519::publicKeyOf(seed));
  auto signOver = [&](const std::string& version, const std::string& digest) {
    return base64Encode(*ed25519::sign(seed, releaseMessage(version, digest)));
  };
  // 64 signature bytes encode to 88 Base64 characters ending in two padding signs, which is why
  // dropping the last character below cuts the padding.
  std::string good = signOver("1.4.0", kDigest);
  std::string otherKey = base64Encode(*ed25519::publicKeyOf(ed25519::newSeed()));
  const std::string noKey = "ключ обновлений не встроен в сборку";
  const std::string damaged = "встроенный ключ обновлений повреждён";
  const std::string rejected = "подпись обновления не прошла проверку";
  std::string upper = kDigest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // An empty want means the check must succeed; otherwise it is the exact error text. The 31- and
  // 33-byte keys sit on either side of the 32 bytes required, and the last two signatures are 63
  // and 65 bytes long instead of 64.
  struct Case {
    std::string key, version, digest, sig, want;
  } cases[] = {
      {key, "1.4.0", kDigest, good, ""},
      {key, "1.4.0", upper, good, ""},  // signed over the lower-case form
      {key, "1.4.0", kDigest, " \n" + good + "\t ", ""},
      {"", "1.4.0", kDigest, good, noKey},
      {"not base64!", "1.4.0", kDigest, good, damaged},
      {base64Encode(std::string(31, 'k')), "1.4.0", kDigest, good, damaged},
      {base64Encode(std::string(33, 'k')), "1.4.0", kDigest, good, damaged},
      {otherKey, "1.4.0", kDigest, good, rejected},
      {key, "1.4.1", kDigest, good, rejected},
      {key, "1.4.0", std::string(64, 'a'), good, rejected},
      {key, "1.4.0", kDigest, signOver("1.4.1", kDigest), rejected},
      {key, "1.4.0", kDigest, "", rejected},
      {key, "1.4.0", kDigest, "%%%%", rejected},
      {key, "1.4.0", kDigest, good.substr(0, good.size() - 1), rejected},  // padding cut
      {key, "1.4.0", kDigest, base64Encode(base64Decode(good)->substr(0, 63)), rejected},
      {key, "1.4.0", kDigest, base64Encode(*base64Decode(good) + "x"), rejected},
  };
  for (const auto& c : cases) {
    Status s = verifySignatureWithKey(c.key, c.version, c.digest, c.sig);
    // Comparing the message, not just success, tells a missing key, a damaged key and a rejected
    // signature apart.
    EXPECT_EQ(s.ok() ? "" : s.message(), c.want)
        << "key " << c.key << " version " << c.version << " sig " << c.sig;
  }
}

}  // namespace
}  // namespace kp
