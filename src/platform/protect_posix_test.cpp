#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "platform/os.h"
#include "platform/protect.h"

namespace kp::os {
namespace {

class ProtectKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedXdg_ = getEnv("XDG_CONFIG_HOME");
    savedHome_ = getEnv("HOME");
    dir_ = std::filesystem::temp_directory_path() /
           ("kp-protect-key-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    useConfigHome(pathUtf8(dir_ / "config"));
  }
  void TearDown() override {
    setEnv("XDG_CONFIG_HOME", savedXdg_);
    setEnv("HOME", savedHome_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void useConfigHome(const std::string& path) {
    setEnv("XDG_CONFIG_HOME", path);
    keyDir_ = joinPath(path, "KovalendraPlayer");
    keyFile_ = joinPath(keyDir_, "device.key");
  }
  std::string keyBytes() const {
    std::string s;
    readFile(keyFile_, &s);
    return s;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::optional<std::string> savedXdg_, savedHome_;
  std::filesystem::path dir_;
  std::string keyDir_, keyFile_;
};

TEST_F(ProtectKeyTest, FirstUseCreatesPrivateKeyAndLaterCallsReuseIt) {
  // A permissive umask must not widen the modes; the parents are missing too.
  mode_t oldMask = ::umask(0);
  auto first = protectSecret("token-1");
  ::umask(oldMask);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(modeOf(keyDir_), 0700u);
  EXPECT_EQ(modeOf(keyFile_), 0600u);
  std::string key = keyBytes();
  EXPECT_EQ(key.size(), 32u);
  // Nothing but the key is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(keyDir_)) ++entries;
  EXPECT_EQ(entries, 1u);

  auto second = protectSecret("token-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(keyBytes(), key);
  EXPECT_EQ(*unprotectSecret(*first), "token-1");
  EXPECT_EQ(*unprotectSecret(*second), "token-2");
}

TEST_F(ProtectKeyTest, FallsBackToHomeConfigFolder) {
  setEnv("XDG_CONFIG_HOME", std::nullopt);
  setEnv("HOME", pathUtf8(dir_ / "home"));
  ASSERT_TRUE(protectSecret("x"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "home/.config/KovalendraPlayer/device.key"));

  setEnv("HOME", std::nullopt);
  EXPECT_FALSE(protectSecret("x"));
}

TEST_F(ProtectKeyTest, EveryChangedByteIsRejected) {
  auto blob = protectSecret("d7f3a9c2e1b84f6a");
  ASSERT_TRUE(blob);
  // version byte, nonce, ciphertext and tag alike
  for (size_t i = 0; i < blob->size(); ++i) {
    for (unsigned char bit : {0x01, 0x80}) {
      std::string bad = *blob;
      bad[i] = static_cast<char>(bad[i] ^ bit);
      EXPECT_FALSE(unprotectSecret(bad)) << "byte " << i;
    }
  }
  EXPECT_FALSE(unprotectSecret(*blob + "x"));
}

TEST_F(ProtectKeyTest, MissingKeyIsAnErrorAndIsNotCreatedByUnprotect) {
  auto blob = protectSecret("token");
  ASSERT_TRUE(blob);
  std::filesystem::remove(keyFile_);
  auto r = unprotectSecret(*blob);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("missing"), std::string::npos) << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(keyFile_));

  // Protecting makes a new key, under which the old blob no longer opens.
  ASSERT_TRUE(protectSecret("token"));
  EXPECT_TRUE(std::filesystem::exists(keyFile_));
  EXPECT_FALSE(unprotectSecret(*blob));
}

TEST_F(ProtectKeyTest, BadKeyFileIsAnErrorAndIsNeverReplaced) {
  auto blob = protectSecret("token");
  ASSERT_TRUE(blob);
  for (size_t size : {0u, 31u, 33u}) {
    std::string content(size, 'k');
    {
      std::ofstream f(keyFile_, std::ios::binary | std::ios::trunc);
      f << content;
    }
    EXPECT_FALSE(protectSecret("token")) << size;
    auto r = unprotectSecret(*blob);
    ASSERT_FALSE(r) << size;
    EXPECT_NE(r.error().message.find("wrong size"), std::string::npos) << r.error().message;
    EXPECT_EQ(keyBytes(), content);
  }

  // A folder in place of the key file.
  std::filesystem::remove(keyFile_);
  std::filesystem::create_directory(keyFile_);
  EXPECT_FALSE(protectSecret("token"));
  EXPECT_FALSE(unprotectSecret(*blob));
}

TEST_F(ProtectKeyTest, UnusableConfigFolderIsAnError) {
  std::string file = pathUtf8(dir_ / "plain-file");
  std::ofstream(file) << "x";
  useConfigHome(file);
  auto r = protectSecret("token");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(file), std::string::npos) << r.error().message;
}

// Every blob made during a race must open with the one key that remains: a
// key replaced by a later writer would orphan the blobs made before.
TEST_F(ProtectKeyTest, ConcurrentFirstUseEndsWithOneKey) {
  for (int round = 0; round < 5; ++round) {
    useConfigHome(pathUtf8(dir_ / ("threads" + std::to_string(round))));
    std::vector<std::thread> threads;
    std::vector<std::optional<std::string>> blobs(8);
    for (size_t i = 0; i < blobs.size(); ++i) {
      threads.emplace_back([&blobs, i] {
        auto b = protectSecret("t" + std::to_string(i));
        if (b) blobs[i] = *b;
      });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < blobs.size(); ++i) {
      ASSERT_TRUE(blobs[i]) << "thread " << i;
      auto back = unprotectSecret(*blobs[i]);
      ASSERT_TRUE(back) << "round " << round << " thread " << i << ": " << back.error().message;
      EXPECT_EQ(*back, "t" + std::to_string(i));
    }
  }

  for (int round = 0; round < 5; ++round) {
    useConfigHome(pathUtf8(dir_ / ("procs" + std::to_string(round))));
    std::string outDir = pathUtf8(dir_ / ("out" + std::to_string(round)));
    std::filesystem::create_directories(outDir);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
      // A bare fork, not a started program: each child runs this process's
      // own key code, so that the race is between processes.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);  // all children start together
        auto b = protectSecret("p" + std::to_string(i));
        if (!b) ::_exit(1);
        std::ofstream(joinPath(outDir, std::to_string(i)), std::ios::binary) << *b;
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < 4; ++i) {
      std::string blob;
      ASSERT_TRUE(readFile(joinPath(outDir, std::to_string(i)), &blob));
      auto back = unprotectSecret(blob);
      ASSERT_TRUE(back) << "round " << round << " process " << i << ": " << back.error().message;
      EXPECT_EQ(*back, "p" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace kp::os
