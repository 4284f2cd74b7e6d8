// Installing a pending release, its trial and its end.
#include "update/apply.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/globals.h"
#include "platform/log.h"
#include "testing/testutil.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

bool exists(const std::string& p) { return fs::exists(fsPath(p)); }

// Collects the log records while it lives.
struct LogCapture {
  LogCapture() {
    log::setObserver([this](std::string_view rec) { lines.emplace_back(rec.substr(20, rec.size() - 21)); });
  }
  ~LogCapture() { log::setObserver(nullptr); }
  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> lines;
};

class TrialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = data_.file("app/KovalendraPlayer");
    writeText(exe_, "new");
    writeText(exe_ + ".old", "previous");
  }
  TempDir data_;
  std::string exe_;
};

TEST_F(TrialFiles, ConfirmEndsTheTrialOnlyWhileOneRuns) {
  LogCapture log;
  confirmUpdate(data_.str(), exe_);  // no marker: nothing happens
  EXPECT_TRUE(exists(exe_ + ".old"));
  EXPECT_TRUE(log.lines.empty());

  writeText(appliedPath(data_.str()), R"({"version":"x"})");
  confirmUpdate(data_.str(), exe_);
  EXPECT_FALSE(exists(appliedPath(data_.str())));
  EXPECT_FALSE(exists(exe_ + ".old"));
  EXPECT_EQ(readText(exe_), "new");
  EXPECT_TRUE(log.has("обновление до " + globals().version + " подтверждено"));
}

TEST_F(TrialFiles, RollbackPutsThePreviousVersionBackAndBlocksThisOne) {
  LogCapture log;
  writeText(appliedPath(data_.str()), "{damaged");
  writeText(exe_ + ".bad", "older failure");
  ASSERT_TRUE(rollback(data_.str(), exe_));
  EXPECT_EQ(readText(exe_), "previous");
  EXPECT_EQ(readText(exe_ + ".bad"), "new");
  EXPECT_FALSE(exists(exe_ + ".old"));
  EXPECT_FALSE(exists(appliedPath(data_.str())));
  EXPECT_EQ(readText(data_.file("update/blocked.json")),
            "{\n  \"version\": \"" + globals().version + "\"\n}");
  EXPECT_TRUE(log.has("версия " + globals().version +
                      " не работает — возвращена прежняя, эта версия больше ставиться не будет"));

  // Without the previous executable there is nothing to go back to.
  writeText(appliedPath(data_.str()), "{}");
  Status st = rollback(data_.str(), exe_);
  EXPECT_EQ(st.message(), "прежняя версия не сохранилась");
  EXPECT_EQ(readText(exe_), "previous");
  EXPECT_TRUE(exists(appliedPath(data_.str())));
}

TEST_F(TrialFiles, RollbackOfAnotherVersionBlocksThatOne) {
  ASSERT_TRUE(rollback(data_.str(), exe_, "9.9.9"));
  EXPECT_NE(readText(data_.file("update/blocked.json")).find("\"9.9.9\""), std::string::npos);
}

TEST_F(TrialFiles, CleanupKeepsThePreviousVersionOnlyDuringATrial) {
  writeText(exe_ + ".bad", "b");
  writeText(exe_ + ".new", "n");
  writeText(appliedPath(data_.str()), "{}");
  cleanupLeftovers(exe_, data_.str());
  EXPECT_FALSE(exists(exe_ + ".bad"));
  EXPECT_FALSE(exists(exe_ + ".new"));
  EXPECT_TRUE(exists(exe_ + ".old"));

  fs::remove(fsPath(appliedPath(data_.str())));
  cleanupLeftovers(exe_, data_.str());
  EXPECT_FALSE(exists(exe_ + ".old"));
  EXPECT_TRUE(exists(exe_));
}

}  // namespace
}  // namespace kp
