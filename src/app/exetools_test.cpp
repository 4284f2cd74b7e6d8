// Version query and order, and the replacement of a possibly running
// executable.
#include "app/exetools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/globals.h"
#include "base/fs.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/os.h"
#include "platform/process.h"
#include "testing/testutil.h"

namespace kp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Parts compare as numbers, so 1.10.0 ranks above 1.9.9, where a text comparison would put it
// below. In 1.4.0-beta the third part is "0-beta", which is no integer and so counts as 0.
TEST(CmpVersion, Order) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.3.0", "1.3", 0},
      {"1.3", "1.3.0", 0},
      {"2", "1.99.99", 1},
      {"1.3.0", "1.3.0.1", -1},
      {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1},
      {"1.3.x", "1.3.0", 0},
      {"1.3.0", "1.3.0", 0},
      {"01.003", "1.3", 0},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"1.4.0-beta", "1.4.0", 0},
      {"99999999999999999999.1", "1.3.0", -1},  // a part that does not fit counts as 0
      {"9223372036854775807", "9223372036854775806", 1},
  };
  // The last pair differs by one at the top of the signed 64-bit range; converted to double, both
  // would round to the same value and compare equal.
  for (const auto& c : cases) EXPECT_EQ(cmpVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// Hands the child program its reply through an environment variable, which a process inherits when
// it starts, so ask sets it before calling versionOf. TearDown unsets it, or children started by
// later tests would inherit the last reply.
class VersionOf : public ::testing::Test {
 protected:
  void TearDown() override { os::setEnv("KP_CHILD_SELFCHECK", std::nullopt); }
  std::string ask(const std::string& reply, std::chrono::milliseconds limit = 20s) {
    os::setEnv("KP_CHILD_SELFCHECK", reply);
    return versionOf(testing::childExe(), limit);
  }
};

// Two to four numeric parts pass: 1 has too few, 1.2.3.4.5 too many. Trimming touches only the
// ends, so output of two lines keeps its inner line break and is rejected whole.
TEST_F(VersionOf, TrimmedOutputMustMatchThePattern) {
  struct Case {
    const char* printed;
    const char* want;
  } cases[] = {
      {"1.4.0", "1.4.0"},
      {"1.4.0\n", "1.4.0"},
      {" 2.0.1.7 \r\n", "2.0.1.7"},
      {"1.4.0-beta", ""},
      {"", ""},
      {"1", ""},
      {"1.2.3.4.5", ""},
      {"v1.4.0", ""},
      {"1.4.0\n1.5.0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.printed), c.want) << "printed: " << c.printed;
}

TEST_F(VersionOf, ChildThatNeverEndsIsKilledAtTheLimit) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("hang", 500ms), "");
  // The bound leaves room for a slow start and kill, yet stays below the default limit of 20 s, so
  // ignoring the 500 ms would show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(VersionOf, MissingFileAndTheRealPlayer) {
  TempDir dir;
  EXPECT_EQ(versionOf(dir.file("missing")), "");
  // The player carries the KP_VERSION of its own build and globals() the one of this test program,
  // so both must be built with the same setting.
  EXPECT_EQ(versionOf(testing::playerExe()), globals().version);
}

TEST(CopyFile, CopiesBytesAndReportsAMissingSource) {
  TempDir dir;
  std::string data(300000, '\0');
  // As 7 is odd, i * 7 takes all 256 byte values in every 256 steps, so NUL bytes and line ends
  // are copied too.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  writeText(dir.file("a"), data);
  ASSERT_TRUE(copyFile(dir.file("a"), dir.file("b")));
  EXPECT_EQ(readText(dir.file("b")), data);
  writeText(dir.file("c"), "longer old content that must go");
  ASSERT_TRUE(copyFile(dir.file("a"), dir.file("c")));
  EXPECT_EQ(readText(dir.file("c")), data);
  EXPECT_FALSE(copyFile(dir.file("missing"), dir.file("d")));
  EXPECT_FALSE(fs::exists(dir.path() / "d"));
}

TEST(ReplaceExe, OntoAMissingDestinationCreatesItWithoutOld) {
  TempDir dir;
  writeText(dir.file("src"), "new");
  // Neither app nor deeper exists yet, so replaceExe has to create the parent folders.
  std::string dest = joinPath(joinPath(dir.file("app"), "deeper"), "player");
  ASSERT_TRUE(replaceExe(dir.file("src"), dest));
  EXPECT_EQ(readText(dest), "new");
  EXPECT_FALSE(fs::exists(fsPath(dest + ".old")));
  EXPECT_FALSE(fs::exists(fsPath(dest + ".new")));
}

TEST(ReplaceExe, KeepsThePreviousFileAsOld) {
  TempDir dir;
  writeText(dir.file("src"), "new");
  writeText(dir.file("player"), "previous");
  // An .old left by an earlier replacement must give way, so that .old holds the file directly
  // before the current one.
  writeText(dir.file("player.old"), "older still");
  ASSERT_TRUE(replaceExe(dir.file("src"), dir.file("player")));
  EXPECT_EQ(readText(dir.file("player")), "new");
  EXPECT_EQ(readText(dir.file("player.old")), "previous");
  EXPECT_FALSE(fs::exists(dir.path() / "player.new"));
}

TEST(ReplaceExe, OntoARunningExecutable) {
  TempDir dir;
  std::string dest = dir.file(std::string("running") + std::string(names::kExeSuffix));
  ASSERT_TRUE(fs::copy_file(fsPath(testing::childExe()), fsPath(dest)));
  std::string before = readText(dest);
  // runCaptured blocks until the child ends, hence the separate thread. The child's sleep has to
  // outlast the pause below and the replacement, or dest would no longer be running when it is
  // replaced.
  auto running = std::async(std::launch::async, [&] {
    os::RunOptions o;
    o.timeout = 30s;
    return os::runCaptured(dest, {"sleep", "3000"}, o);
  });
  std::this_thread::sleep_for(1s);  // the program is loaded and running
  writeText(dir.file("release"), "the new release");
  Status s = replaceExe(dir.file("release"), dest);
  ASSERT_TRUE(s) << s.message();
  EXPECT_EQ(readText(dest), "the new release");
  EXPECT_EQ(readText(dest + ".old"), before);
  auto r = running.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitCode, 0);  // the running program was not disturbed
}

TEST(ReplaceExe, FailedRenamesRestoreThePreviousState) {
  TempDir dir;
  writeText(dir.file("src"), "new");
  writeText(dir.file("player"), "previous");
  // The copy cannot be moved into place: the previous file comes back.
  RenameFn lastFails = [](const std::string& from, const std::string& to) -> Status {
    // The size test comes first because size() - 4 would wrap around for a shorter string. Only
    // sources ending in .new are refused, so player can still move to .old and back.
    if (from.size() > 4 && from.substr(from.size() - 4) == ".new") return Error{"rename refused"};
    return os::replaceFile(from, to);
  };
  Status s = replaceExe(dir.file("src"), dir.file("player"), lastFails);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.message(), "rename refused");
  EXPECT_EQ(readText(dir.file("player")), "previous");
  EXPECT_FALSE(fs::exists(dir.path() / "player.old"));
  EXPECT_EQ(readText(dir.file("player.new")), "new");  // left for the next start's clean-up

  // The previous file cannot be moved aside: the copy is removed again.
  fs::remove(dir.path() / "player.new");
  // With every rename refused, player never leaves its place and there is nothing to move back.
  RenameFn firstFails = [](const std::string&, const std::string&) -> Status {
    return Error{"in use"};
  };
  s = replaceExe(dir.file("src"), dir.file("player"), firstFails);
  ASSERT_FALSE(s);
  EXPECT_EQ(readText(dir.file("player")), "previous");
  EXPECT_FALSE(fs::exists(dir.path() / "player.new"));
}

// A power cut may come between any two steps: at each of them the
// destination must be a whole program, the previous or the new one.
TEST(ReplaceExe, TheDestinationIsWholeAtEveryStep) {
  TempDir dir;
  writeText(dir.file("src"), "new");
  writeText(dir.file("player"), "previous");
  std::vector<std::string> seen;
  // A missing player is recorded as "(none)", which fails the check at the end. Looking before and
  // after each rename also catches a gap between two renames.
  auto look = [&] { seen.push_back(fs::exists(dir.path() / "player") ? readText(dir.file("player")) : "(none)"); };
  RenameFn watched = [&](const std::string& from, const std::string& to) -> Status {
    look();
    Status s = os::replaceFile(from, to);
    look();
    return s;
  };
  ASSERT_TRUE(replaceExe(dir.file("src"), dir.file("player"), watched));
  // Without a recorded look the loop below would pass while checking nothing.
  ASSERT_FALSE(seen.empty());
  for (const auto& v : seen) EXPECT_TRUE(v == "previous" || v == "new") << v;
  EXPECT_EQ(readText(dir.file("player")), "new");
  EXPECT_EQ(readText(dir.file("player.old")), "previous");
}

// Where a running program cannot be renamed over (Windows), it is moved aside
// first; a cut between the two renames leaves ".old" and ".new", and the next
// start puts a program back before anything else.
TEST(ReplaceExe, WhenTheTargetCannotBeReplacedItIsMovedAsideAndACutIsRepaired) {
  TempDir dir;
  writeText(dir.file("src"), "new");
  writeText(dir.file("player"), "previous");
  // Refuses a rename onto player only while player exists. So .new to player fails, player to .old
  // passes, and .new to player then passes because the name is free.
  RenameFn busyTarget = [&](const std::string& from, const std::string& to) -> Status {
    if (fs::exists(fsPath(to)) && to == dir.file("player")) return Error{"in use"};
    return os::replaceFile(from, to);
  };
  ASSERT_TRUE(replaceExe(dir.file("src"), dir.file("player"), busyTarget));
  EXPECT_EQ(readText(dir.file("player")), "new");
  EXPECT_EQ(readText(dir.file("player.old")), "previous");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;  // "" : nothing to repair
  } cases[] = {
      {"cut after the move aside", {{"player.old", "previous"}, {"player.new", "new"}}, "previous"},
      {"only the copy left", {{"player.new", "new"}}, "new"},
      {"nothing missing", {{"player", "current"}, {"player.old", "previous"}}, ""},
      {"nothing to put back", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& [name, text] : c.files) writeText(d.file(name), text);
    // With both files left, .old wins and player reads "previous"; .new serves only when it is
    // alone. When player exists, the result is false even with an .old beside it.
    bool repaired = repairExe(d.file("player"));
    EXPECT_EQ(repaired, !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(readText(d.file("player")), c.want);
    }
  }
}

}  // namespace
}  // namespace kp
