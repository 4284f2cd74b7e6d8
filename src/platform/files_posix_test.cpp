// Folder entries made durable: new folders, renames, and failures that are
// told rather than ignored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/protect.h"
#include "testing/testutil.h"

namespace kp::os {
namespace {

using testing::TempDir;

// Records the folders synced (or fails them) while it lives.
class SyncRecorder {
 public:
  explicit SyncRecorder(int fail = 0) {
    setFolderSyncHookForTest([this, fail](const std::string& path) {
      std::lock_guard<std::mutex> lk(mu_);
      synced_.push_back(path);
      return fail;
    });
    log::setObserver([this](std::string_view rec) {
      std::lock_guard<std::mutex> lk(mu_);
      logged_.emplace_back(rec.substr(20));
    });
  }
  ~SyncRecorder() {
    setFolderSyncHookForTest(nullptr);
    log::setObserver(nullptr);
  }
  std::vector<std::string> synced() {
    std::lock_guard<std::mutex> lk(mu_);
    return synced_;
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lk(mu_);
    return logged_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> synced_, logged_;
};

TEST(FolderSync, EveryNewFolderIsMadeDurableInItsParent) {
  TempDir t;
  const std::string a = t.file("a"), b = joinPath(a, "b"), c = joinPath(b, "c");
  {
    SyncRecorder rec;
    ASSERT_TRUE(createFolders(c).ok());
    EXPECT_EQ(rec.synced(), (std::vector<std::string>{t.str(), a, b}));
    struct stat st {};
    ASSERT_EQ(::stat(c.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  {
    SyncRecorder rec;
    EXPECT_TRUE(createFolders(c).ok());  // all there: nothing to flush
    EXPECT_TRUE(rec.synced().empty());
    testing::writeText(t.file("file"), "x");
    EXPECT_FALSE(createFolders(t.file("file")).ok());
    EXPECT_FALSE(createFolders(joinPath(t.file("file"), "below")).ok());
    EXPECT_TRUE(rec.logged().empty());
  }
}

TEST(FolderSync, AFailedFlushIsLoggedNotIgnored) {
  TempDir t;
  testing::writeText(t.file("new.tmp"), "new");
  testing::writeText(t.file("doc.json"), "old");
  SyncRecorder rec(EIO);
  // The rename itself stands; the failure to make it durable is told.
  EXPECT_TRUE(replaceFile(t.file("new.tmp"), t.file("doc.json")).ok());
  EXPECT_EQ(testing::readText(t.file("doc.json")), "new");
  EXPECT_EQ(rec.synced(), std::vector<std::string>{t.str()});
  auto lines = rec.logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "папка " + t.str() + " не сохранена на диск: " + std::strerror(EIO) + "\n");

  Status st = syncFolder(t.str());
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(rec.logged().size(), 2u);
}

TEST(FolderSync, TheKeyFolderAndTheKeyAreMadeDurable) {
  TempDir t;
  auto saved = getEnv("XDG_CONFIG_HOME");
  const std::string home = t.file("config");
  setEnv("XDG_CONFIG_HOME", home);
  {
    SyncRecorder rec;
    auto blob = protectSecret("token");
    ASSERT_TRUE(blob.ok()) << blob.error().message;
    const std::string keyDir = joinPath(home, "KovalendraPlayer");
    // The configuration folder made in the temporary one, the key folder in
    // it, then the key's name in the key folder.
    EXPECT_EQ(rec.synced(), (std::vector<std::string>{t.str(), home, keyDir}));
  }
  setEnv("XDG_CONFIG_HOME", saved);
}

}  // namespace
}  // namespace kp::os
