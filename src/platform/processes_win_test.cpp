// Processes on Windows: the browser search with its environment variables
// and App Paths, command lines of other processes, and ending trees and the
// profile's browsers. The child processes are this test program itself,
// running the helper below.
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "display/browser.h"
#include "display/window.h"
#include "platform/browsers.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/wide_win.h"
#include "testing/testutil.h"

namespace kp::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives an environment variable another value for one scope. The destructor puts back the optional
// that getEnv returned, so a variable that was unset is handed to setEnv as an empty optional, not
// as an empty string.
class EnvSet {
 public:
  EnvSet(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(getEnv(name_)) {
    setEnv(name_, value);
  }
  ~EnvSet() { setEnv(name_, old_); }

 private:
  // Must stay declared before old_: members are initialised in declaration order, and old_ is read
  // through name_ before the constructor body overwrites the variable.
  std::string name_;
  std::optional<std::string> old_;
};

// Run as a child: starts KP_HELPER_DEPTH more generations of itself below
// it, then waits to be ended.
TEST(DISABLED_ProcessHelper, Tree) {
  int depth = std::atoi(getEnv("KP_HELPER_DEPTH").value_or("0").c_str());
  std::vector<ChildProcess> kids;
  if (depth > 0) {
    // Set before the start because the child takes its depth from the environment it is given. A
    // depth of 2 starts a child with 1, which starts one with 0: three processes in a single line
    // of descent.
    EnvSet env("KP_HELPER_DEPTH", std::to_string(depth - 1));
    auto c = ChildProcess::start(executablePath(), {"--gtest_filter=DISABLED_ProcessHelper.Tree",
                                                    "--gtest_also_run_disabled_tests"});
    // Moved out of the block because the destructor of a ChildProcess terminates a program that
    // still runs; kids keeps it alive through the sleep.
    if (c) kids.push_back(std::move(*c));
  }
  // Long enough for the tests to find and end the helper, yet bounded, so one left behind goes
  // away by itself.
  Sleep(60000);
}

// Starts exe as the Tree helper above, with depth further generations below it. The variable is
// changed only around the start. Tree never reads the extra arguments; they are there to be seen
// in the command line.
Result<ChildProcess> helper(const std::string& exe, int depth,
                            std::vector<std::string> extra = {}) {
  EnvSet env("KP_HELPER_DEPTH", std::to_string(depth));
  std::vector<std::string> args = {"--gtest_filter=DISABLED_ProcessHelper.Tree",
                                   "--gtest_also_run_disabled_tests"};
  args.insert(args.end(), extra.begin(), extra.end());
  return ChildProcess::start(exe, args);
}

// Returns root followed by its descendants, nearest generation first, from one snapshot. Root is
// in the result even when no such process runs, so a lone process gives a size of 1.
std::vector<int64_t> descendants(int64_t root) {
  std::vector<std::pair<int64_t, int64_t>> links;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    links.emplace_back(e.th32ParentProcessID, e.th32ProcessID);
  CloseHandle(snap);
  std::vector<int64_t> out{root};
  // Walks by index because out grows inside the loop: each process found is later searched for
  // children of its own. The find keeps a process listed as its own parent from being added again
  // and again.
  for (size_t i = 0; i < out.size(); ++i)
    for (auto [parent, pid] : links)
      if (parent == out[i] && std::find(out.begin(), out.end(), pid) == out.end())
        out.push_back(pid);
  return out;
}

// Opening alone proves nothing, since an ended process can be opened as long as somebody holds a
// handle to it. Only a zero wait that times out means it still runs.
bool running(int64_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool r = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return r;
}

// Polls because termination is asynchronous: a process may live on briefly after the call that
// ends it.
bool allEnded(const std::vector<int64_t>& pids, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::none_of(pids.begin(), pids.end(), running)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ProcessesWin, CommandLineOfAChild) {
  const std::string exe = executablePath();
  // Three quoting cases: a space, an inner quote, and a trailing backslash, which must be doubled
  // or it would escape the closing quote. The Cyrillic text checks the conversion between UTF-8
  // and UTF-16.
  auto c = helper(exe, 0, {"a b", "x\"y", "Профиль C:\\Data\\"});
  ASSERT_TRUE(c.ok()) << c.error().message;
  // The command line as it was given to the child, read back from it.
  std::string want = quoteWindowsArg(exe) +
                     " --gtest_filter=DISABLED_ProcessHelper.Tree --gtest_also_run_disabled_tests "
                     "\"a b\" \"x\\\"y\" \"Профиль C:\\Data\\\\\"";
  std::string got;
  // processCommandLine answers a failure with an empty string, so it is asked again for about two
  // seconds.
  for (int i = 0; i < 100 && got.empty(); ++i) {
    got = processCommandLine(c->pid());
    if (got.empty()) Sleep(20);
  }
  EXPECT_EQ(got, want);
  auto list = listProcesses();
  ASSERT_TRUE(list.ok()) << list.error().message;
  auto entry = std::find_if(list->begin(), list->end(),
                            [&](const ProcessEntry& p) { return p.pid == c->pid(); });
  ASSERT_NE(entry, list->end());
  EXPECT_EQ(entry->exeName, pathUtf8(fsPath(exe).filename()));
  c->killTree();
  EXPECT_TRUE(c->waitExit(10s));
  EXPECT_EQ(processCommandLine(0), "");
  EXPECT_FALSE(ChildProcess::start("C:\\no\\such\\browser.exe", {}).ok());
}

TEST(ProcessesWin, KillTreeEndsEveryGeneration) {
  auto c = helper(executablePath(), 2);
  ASSERT_TRUE(c.ok()) << c.error().message;
  std::vector<int64_t> tree;
  // Waits up to ten seconds for depth 2 to give its three processes. The list has to be taken
  // before the kill, as afterwards there is no tree left to walk.
  for (int i = 0; i < 200 && tree.size() < 3; ++i) {
    Sleep(50);
    tree = descendants(c->pid());
  }
  ASSERT_EQ(tree.size(), 3u);
  c->killTree();
  EXPECT_TRUE(c->waitExit(10s));
  // waitExit covers only the first process; the two generations below it are checked by their
  // identifiers.
  EXPECT_TRUE(allEnded(tree, 10s));
}

TEST(ProcessesWin, ProfileBrowsersFoundAndKilled) {
  // Declared before the children and so destroyed after them: Windows does not delete a program
  // file that is still running.
  testing::TempDir d;
  // A copy of this program under a browser's name.
  std::string chrome = d.file("chrome.exe");
  fs::copy_file(fsPath(executablePath()), fsPath(chrome));
  std::string profile = d.file("Data\\Browser");
  auto a = helper(chrome, 0, {"--user-data-dir=" + profile});
  // A lower-case path and a renderer argument must not hide a process from the search.
  auto b = helper(chrome, 0, {"--type=renderer", "--user-data-dir=" + toLowerAscii(profile)});
  auto other = helper(chrome, 0, {"--user-data-dir=" + profile + "2x"});
  auto notBrowser = helper(executablePath(), 0, {"--user-data-dir=" + profile});
  ASSERT_TRUE(a.ok() && b.ok() && other.ok() && notBrowser.ok());
  Sleep(300);
  auto found = profileBrowsers(profile + "\\");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());  // the folder with a separator is named by nobody
  found = profileBrowsers(profile);
  ASSERT_TRUE(found.ok());
  // Sorted on both sides, since identifiers need not rise in the order of starting.
  std::sort(found->begin(), found->end());
  std::vector<int64_t> want = {a->pid(), b->pid(), other->pid()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*found, want);  // "...Browser2x" holds the folder's name too
  EXPECT_EQ(killProfileBrowsers(profile), 3);
  EXPECT_TRUE(a->waitExit(10s));
  EXPECT_TRUE(b->waitExit(10s));
  EXPECT_TRUE(other->waitExit(10s));
  // A zero limit only asks whether it has ended. It has the same profile argument but not a
  // browser's file name, so it must have survived.
  EXPECT_FALSE(notBrowser->waitExit(0ms));
  notBrowser->killTree();
}

// Each step adds a candidate that outranks the ones before it, so every new answer also proves the
// order: Yandex, Chrome, the App Paths entry, then Edge in ProgramFiles(x86).
TEST(BrowserSearchWin, FoldersEnvironmentAndAppPaths) {
  testing::TempDir x86, pf, local, work;
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  // An entry already present would answer the first searches in place of the files made here.
  RegDeleteTreeW(HKEY_CURRENT_USER, key);
  EnvSet e1("ProgramFiles(x86)", x86.str());
  EnvSet e2("ProgramFiles", "");
  EnvSet e3("LOCALAPPDATA", local.str());
  // With ProgramFiles empty its candidates would be relative to the working
  // folder; they are skipped.
  testing::writeText(work.file("Microsoft\\Edge\\Application\\msedge.exe"), "x");
  fs::path oldDir = fs::current_path();
  fs::current_path(work.path());
  // Has to run before work is destroyed, because Windows does not remove a folder that is a
  // process's working folder.
  auto restore = [&] { fs::current_path(oldDir); };

  EXPECT_EQ(kp::findBrowser(), "");
  testing::writeText(local.file("Yandex\\YandexBrowser\\Application\\browser.exe"), "x");
  EXPECT_EQ(kp::findBrowser(), local.file("Yandex\\YandexBrowser\\Application\\browser.exe"));
  testing::writeText(local.file("Google\\Chrome\\Application\\chrome.exe"), "x");
  EXPECT_EQ(kp::findBrowser(), local.file("Google\\Chrome\\Application\\chrome.exe"));

  // App Paths: a DWORD value is ignored, a string names the file.
  std::string registered = pf.file("Edge Registered\\msedge.exe");
  testing::writeText(registered, "x");
  HKEY k = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
      ERROR_SUCCESS);
  DWORD number = 5;
  RegSetValueExW(k, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  EXPECT_EQ(appPath("msedge.exe"), "");
  EXPECT_EQ(kp::findBrowser(), local.file("Google\\Chrome\\Application\\chrome.exe"));
  std::wstring text = widen(registered);
  // The size is in bytes and counts the terminating null, hence the one added before multiplying.
  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  EXPECT_EQ(appPath("msedge.exe"), registered);
  EXPECT_EQ(kp::findBrowser(), registered);

  // A folder where the file should be is not a browser; Edge in
  // ProgramFiles(x86) comes first of all.
  fs::create_directories(fsPath(x86.file("Microsoft\\Edge\\Application\\msedge.exe")));
  EXPECT_EQ(kp::findBrowser(), registered);
  // The folder has to go first, as a file cannot be created under the same name.
  fs::remove(fsPath(x86.file("Microsoft\\Edge\\Application\\msedge.exe")));
  testing::writeText(x86.file("Microsoft\\Edge\\Application\\msedge.exe"), "x");
  EXPECT_EQ(kp::findBrowser(), x86.file("Microsoft\\Edge\\Application\\msedge.exe"));
  RegDeleteTreeW(HKEY_CURRENT_USER, key);
  restore();
}

}  // namespace
}  // namespace kp::os
