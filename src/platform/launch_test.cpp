// The launcher's environment and working folder, seen by a real child on
// each system (through runCaptured, which hands them on unchanged).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "platform/os.h"
#include "platform/process.h"
#include "testing/testutil.h"

namespace kp {
namespace {

TEST(Launch, EnvironmentChangesAndWorkingFolder) {
  testing::TempDir dir;
  // KP_LAUNCH_KEEP is ours and untouched, _GONE is ours and removed, _NEW is
  // set only for the child, _SET replaces ours.
  os::setEnv("KP_LAUNCH_KEEP", "kept");
  os::setEnv("KP_LAUNCH_GONE", "here");
  os::setEnv("KP_LAUNCH_SET", "old");
  os::RunOptions o;
  o.env["KP_LAUNCH_GONE"] = std::nullopt;
  o.env["KP_LAUNCH_NEW"] = "new value with spaces";
  o.env["KP_LAUNCH_SET"] = "";
  o.env["KP_LAUNCH_NEVER"] = std::nullopt;  // removing what is not there
  o.workDir = dir.str();
  auto r = os::runCaptured(testing::childExe(),
                           {"env", "KP_LAUNCH_KEEP", "KP_LAUNCH_GONE", "KP_LAUNCH_NEW",
                            "KP_LAUNCH_SET", "KP_LAUNCH_NEVER"},
                           o);
  os::setEnv("KP_LAUNCH_KEEP", std::nullopt);
  os::setEnv("KP_LAUNCH_GONE", std::nullopt);
  os::setEnv("KP_LAUNCH_SET", std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exitCode, 0);
  std::string cwd = pathUtf8(std::filesystem::canonical(dir.path()));
  EXPECT_EQ(r->out,
            "KP_LAUNCH_KEEP=kept\nKP_LAUNCH_GONE unset\nKP_LAUNCH_NEW=new value with spaces\n"
            "KP_LAUNCH_SET=\nKP_LAUNCH_NEVER unset\ncwd=" +
                cwd + "\n");

  // Without changes: the caller's environment and folder.
  auto plain = os::runCaptured(testing::childExe(), {"env", "KP_LAUNCH_KEEP"});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->out,
            "KP_LAUNCH_KEEP unset\ncwd=" + pathUtf8(std::filesystem::current_path()) + "\n");
}

TEST(Launch, ProgramThatCannotStartIsAnError) {
  testing::TempDir dir;
  // Not an exit status of a child that never ran: an error in the system's words.
  auto missing = os::runCaptured(dir.file("missing"), {});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message.empty());
  os::RunOptions o;
  o.workDir = dir.file("no-such-folder");
  auto noFolder = os::runCaptured(testing::childExe(), {"sleep", "0"}, o);
  ASSERT_FALSE(noFolder);
}

}  // namespace
}  // namespace kp
