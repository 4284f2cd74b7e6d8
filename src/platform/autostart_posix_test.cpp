// The desktop entry that starts the player at logon.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/autostart.h"
#include "testing/testutil.h"

namespace kp {
namespace {

using testing::TempDir;

class AutostartEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    savedXdg_ = os::getEnv("XDG_CONFIG_HOME");
    savedHome_ = os::getEnv("HOME");
    os::setEnv("XDG_CONFIG_HOME", std::nullopt);
    os::setEnv("HOME", home_.str());
  }
  void TearDown() override {
    os::setEnv("XDG_CONFIG_HOME", savedXdg_);
    os::setEnv("HOME", savedHome_);
  }
  std::string entryFile() const { return home_.file(".config/autostart/KovalendraPlayer.desktop"); }
  TempDir home_;
  std::optional<std::string> savedXdg_, savedHome_;
};

TEST_F(AutostartEntry, WritesAValidEntryAndRemovesIt) {
  // No entry yet: removing it is no error.
  EXPECT_TRUE(os::unregisterAutostart());
  ASSERT_TRUE(os::registerAutostart("/opt/kp/app/KovalendraPlayer"));
  EXPECT_EQ(os::autostartLocation(), entryFile());
  EXPECT_EQ(testing::readText(entryFile()),
            "[Desktop Entry]\nType=Application\nName=Kovalendra Плеер\n"
            "Exec=\"/opt/kp/app/KovalendraPlayer\"\n");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fsPath(home_.file(".config/autostart"))),
                          std::filesystem::directory_iterator{}),
            1);
  ASSERT_TRUE(os::unregisterAutostart());
  EXPECT_FALSE(std::filesystem::exists(fsPath(entryFile())));
  EXPECT_FALSE(os::readAutostart().has_value());
}

TEST_F(AutostartEntry, QuotesAndEscapesThePath) {
  struct Case {
    std::string exe, exec;
  } cases[] = {
      {"/home/a b/KovalendraPlayer", R"(Exec="/home/a b/KovalendraPlayer")"},
      {"/x/100%/p", R"(Exec="/x/100%%/p")"},
      // Inside the quotes ", `, $ and \ take a backslash; the value escapes
      // then double every backslash.
      {"/x/$HOME/`a`/\"q\"", R"(Exec="/x/\\$HOME/\\`a\\`/\\"q\\"")"},
      {"/x/back\\slash", R"(Exec="/x/back\\\\slash")"},
      {"/x/line\nbreak", R"(Exec="/x/line\nbreak")"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(os::registerAutostart(c.exe));
    std::string text = testing::readText(entryFile());
    EXPECT_NE(text.find("\n" + c.exec + "\n"), std::string::npos) << text;
  }
}

TEST_F(AutostartEntry, XdgConfigHomeWinsAndFailuresSaySo) {
  TempDir xdg;
  os::setEnv("XDG_CONFIG_HOME", xdg.str());
  ASSERT_TRUE(os::registerAutostart("/p"));
  EXPECT_TRUE(std::filesystem::exists(fsPath(xdg.file("autostart/KovalendraPlayer.desktop"))));
  // A file where the folder should be.
  TempDir blocked;
  testing::writeText(blocked.file("autostart"), "x");
  os::setEnv("XDG_CONFIG_HOME", blocked.str());
  Status st = os::registerAutostart("/p");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.message().rfind("не удалось открыть раздел автозапуска: ", 0), 0u) << st.message();
}

}  // namespace
}  // namespace kp
