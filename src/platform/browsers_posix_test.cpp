// The browser search on Linux: the first known command on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "display/browser.h"
#include "platform/browsers.h"
#include "testing/testutil.h"
#include "testing/x_server_posix.h"

namespace kp {
namespace {

namespace fs = std::filesystem;

void program(const std::string& path, bool executable = true) {
  testing::writeText(path, "#!/bin/sh\n");
  fs::permissions(fsPath(path), executable ? fs::perms(0755) : fs::perms(0644));
}

TEST(BrowserSearch, FirstKnownCommandOnPath) {
  testing::TempDir a, b, work;
  // The working folder holds a browser too; empty and relative PATH entries,
  // which would name it, are skipped.
  program(work.file("microsoft-edge"));
  program(work.file("bin/microsoft-edge"));
  fs::path oldDir = fs::current_path();
  fs::current_path(work.path());
  std::string path = "::bin:" + a.str() + ":" + b.str() + ":";
  kp::testing::EnvGuard env("PATH", path);

  EXPECT_EQ(findBrowser(), "");
  program(b.file("yandex-browser"));
  program(a.file("google-chrome"), false);                     // not executable
  fs::create_directories(a.path() / "microsoft-edge-stable");  // a folder
  EXPECT_EQ(findBrowser(), b.file("yandex-browser"));
  program(b.file("chromium"));
  EXPECT_EQ(findBrowser(), b.file("chromium"));
  program(a.file("google-chrome"));
  EXPECT_EQ(findBrowser(), a.file("google-chrome"));
  program(b.file("microsoft-edge-stable"));
  EXPECT_EQ(findBrowser(), b.file("microsoft-edge-stable"));
  EXPECT_EQ(os::browserCandidates(),
            (std::vector<std::string>{b.file("microsoft-edge-stable"), a.file("google-chrome"),
                                      b.file("chromium"), b.file("yandex-browser")}));
  EXPECT_EQ(os::appPath("msedge.exe"), "");
  fs::current_path(oldDir);
}

}  // namespace
}  // namespace kp
