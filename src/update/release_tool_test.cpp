// The release tool: key pairs and signed manifests that a player accepts.
#include "update/release_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "platform/names.h"
#include "testing/testutil.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Follows one key from creation to an accepted manifest, reading the manifest back from disk as
// JSON instead of relying on the returned value.
TEST(ReleaseTool, KeygenWritesAPrivateKeyOnceAndSignMakesAnAcceptedManifest) {
  TempDir dir;
  std::string keyFile = dir.file("release.key");
  auto pub = release::keygen(keyFile);
  ASSERT_TRUE(pub.ok()) << pub.error().message;
  // 32 key bytes make 11 groups of four Base64 characters, the last one padded: 44 in all.
  EXPECT_EQ(pub->size(), 44u);
  // Owner-only permission bits are checked only off Windows.
  if (!names::kWindows) {
    auto perms = fs::status(fsPath(keyFile)).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(*release::publicKeyOfFile(keyFile), *pub);
  // An existing key is never replaced.
  std::string before = readText(keyFile);
  EXPECT_FALSE(release::keygen(keyFile).ok());
  EXPECT_EQ(readText(keyFile), before);

  // Written without a line feed, as the expected digest below covers exactly these four bytes.
  writeText(dir.file("player.bin"), "test");
  release::SignRequest req;
  req.privateKeyPath = keyFile;
  req.version = "1.4.0";
  req.releaseFile = dir.file("player.bin");
  req.outPath = dir.file("version.json");
  auto m = release::sign(req);
  ASSERT_TRUE(m.ok()) << m.error().message;
  // SHA-256 of "test".
  EXPECT_EQ(m->sha256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  std::string written = readText(req.outPath);
  updateManifest read;
  ASSERT_TRUE(json::decode(written, read).ok());
  EXPECT_EQ(read.version, "1.4.0");
  EXPECT_EQ(read.sha256, m->sha256);
  // Unset optional fields must be absent from the text, and decoding must still succeed without
  // them.
  EXPECT_EQ(written.find("\"url\""), std::string::npos);
  EXPECT_EQ(written.find("\"urgent\""), std::string::npos);
  EXPECT_TRUE(verifySignatureWithKey(*pub, read.version, read.sha256, read.sig));

  // Signs again to the same output path, so this also shows that an existing manifest is replaced,
  // unlike a key file.
  req.url = "https://cdn.example/p/1.4.0/player.bin";
  req.urgent = true;
  ASSERT_TRUE(release::sign(req).ok());
  ASSERT_TRUE(json::decode(readText(req.outPath), read).ok());
  EXPECT_EQ(read.url, req.url);
  EXPECT_TRUE(read.urgent);
}

// Each case spoils one input of an otherwise valid request: the version twice, then the release
// file, then the key file twice.
TEST(ReleaseTool, RefusesBadInput) {
  TempDir dir;
  std::string keyFile = dir.file("release.key");
  ASSERT_TRUE(release::keygen(keyFile).ok());
  writeText(dir.file("player.bin"), "x");
  // This line is neither blank nor a comment, so it is taken as the seed text and refused; it is
  // far too short for 32 bytes.
  writeText(dir.file("public.txt"), "not a key\n");
  struct Case {
    std::string key, version, file;
  } cases[] = {
      {keyFile, "1.4.0-beta", dir.file("player.bin")},
      {keyFile, "99999999999999999999.1", dir.file("player.bin")},
      {keyFile, "1.4.0", dir.file("missing.bin")},
      {dir.file("missing.key"), "1.4.0", dir.file("player.bin")},
      {dir.file("public.txt"), "1.4.0", dir.file("player.bin")},
  };
  for (const auto& c : cases) {
    // The values follow the member order of SignRequest, so reordering its fields would change
    // what this line sets.
    release::SignRequest req{c.key, c.version, c.file, "", false, dir.file("version.json")};
    EXPECT_FALSE(release::sign(req).ok()) << c.key << " " << c.version << " " << c.file;
  }
  // All cases share this output path, so its absence shows that no refused request wrote a
  // manifest.
  EXPECT_FALSE(fs::exists(dir.path() / "version.json"));
  EXPECT_EQ(release::runTool({}), 2);
  // Two positional arguments where three are needed; the case below has all three but fails on the
  // option, before any signing starts.
  EXPECT_EQ(release::runTool({"sign", keyFile, "1.4.0"}), 2);
  EXPECT_EQ(release::runTool({"sign", keyFile, "1.4.0", dir.file("player.bin"), "--bogus"}), 2);
}

}  // namespace
}  // namespace kp
