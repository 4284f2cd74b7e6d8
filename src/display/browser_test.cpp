/*
 * Pins the exact argument list built for a page, the test of whether an executable is Edge, and
 * the edits made to a profile's files. The argument cases compare whole lists, made of a shared
 * constant and a tail for each case. The profile tests build files in a temporary directory, run
 * markCleanExit on it and read the files back, so they judge what reached the disk. Both of them
 * share the helpers that parse Preferences and check its settings.
 */
#include "display/browser.h"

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

// The lists are compared as vectors, so order counts as much as content: a flag added, dropped or
// moved in browserArgs must be changed here too. The first entry carries the profile directory
// that the test passes in.
const std::vector<std::string> kCommon = {
    "--user-data-dir=/d/browser",
    "--no-first-run",
    "--no-default-browser-check",
    "--autoplay-policy=no-user-gesture-required",
    "--disable-session-crashed-bubble",
    "--disable-infobars",
    "--noerrdialogs",
    "--disable-pinch",
    "--overscroll-history-navigation=0",
    "--disable-features=Translate,TranslateUI,msEdgeSidebarV2,msHubApps",
    "--disable-background-timer-throttling",
    "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows",
    "--disable-background-networking",
    "--disable-component-update",
    "--simulate-outdated-no-au=Tue, 31 Dec 2099 23:59:59 GMT",
    "--deny-permission-prompts",
    "--disable-background-mode",
};

// Works on a copy, so the shared list is the same for each case. The tail goes at the end, which
// also fixes that the arguments of a case follow the common ones.
std::vector<std::string> common(std::vector<std::string> tail) {
  auto out = kCommon;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// For a kiosk, a box gives both position and size, and without a box neither flag appears. In a
// window the box gives the position alone: 1920 by 1080 at 860,440 yields
// --window-position=860,440 but --window-size=540,960. The Edge flag belongs to the kiosk only and
// comes after the page.
TEST(BrowserArgs, KioskWindowedAndEdge) {
  const std::string page = "http://127.0.0.1:17905/";
  struct Case {
    std::string browser;
    bool windowed;
    std::optional<WindowBox> box;
    std::vector<std::string> want;
  } cases[] = {
      {"C:\\Chrome\\chrome.exe", false, std::nullopt, common({"--kiosk", page})},
      {"/usr/bin/chromium", false, WindowBox{2460, -20, 1280, 720},
       common({"--window-position=2460,-20", "--window-size=1280,720", "--kiosk", page})},
      {"C:\\Program Files\\Edge\\MSEDGE.EXE", false, std::nullopt,
       common({"--kiosk", page, "--edge-kiosk-type=fullscreen"})},
      {"/opt/msedge", false, WindowBox{1, 2, 3, 4},
       common({"--window-position=1,2", "--window-size=3,4", "--kiosk", page,
               "--edge-kiosk-type=fullscreen"})},
      {"C:\\Edge\\msedge.exe", true, WindowBox{860, 440, 1920, 1080},
       common({"--window-position=860,440", "--app=" + page, "--window-size=540,960"})},
      {"/usr/bin/chromium", true, std::nullopt, common({"--app=" + page, "--window-size=540,960"})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(browserArgs(c.browser, "/d/browser", page, c.windowed, c.box), c.want) << c.browser;
}

TEST(BrowserArgs, EdgeNameTest) {
  // The whole file name has to match, whatever its case and with or without .exe; a further ending
  // such as .bak makes it another program.
  EXPECT_TRUE(isEdgeBrowser("msedge"));
  EXPECT_TRUE(isEdgeBrowser("C:\\x\\MsEdge.Exe"));
  EXPECT_FALSE(isEdgeBrowser("C:\\x\\msedge.exe.bak"));
  EXPECT_FALSE(isEdgeBrowser("C:\\x\\chrome.exe"));
  EXPECT_FALSE(isEdgeBrowser("/usr/bin/edge"));
  // The Linux commands of Edge.
  bool linuxNames = !names::kEdgeCommandPrefix.empty();
  // The expected answer follows the platform constant, so the same lines hold on a build with a
  // prefix and on one without.
  EXPECT_EQ(isEdgeBrowser("/usr/bin/microsoft-edge-stable"), linuxNames);
  EXPECT_EQ(isEdgeBrowser("/usr/bin/microsoft-edge"), linuxNames);
  // Only the last part of the path counts, not the directory the program lies in.
  EXPECT_FALSE(isEdgeBrowser("/opt/microsoft-edge/chrome"));
}

// The settings that keep the browser's offers and prompts off the picture.
void expectSettings(const json::Value& prefs) {
  EXPECT_EQ(prefs["translate"]["enabled"], false);
  EXPECT_EQ(prefs["credentials_enable_service"], false);
  EXPECT_EQ(prefs["profile"]["password_manager_enabled"], false);
  EXPECT_EQ(prefs["browser"]["check_default_browser"], false);
  EXPECT_EQ(prefs["profile"]["default_content_setting_values"]["notifications"], 2);
}

// Returns an empty value after a failed parse so that the caller's checks still run and report.
// ASSERT_TRUE would not compile here, as it needs a function returning void.
json::Value parsed(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.error().message << ": " << text;
  return v ? *v : json::Value();
}

// Three passes over one directory: after a crash, already clean, and after another crash. Each
// starts from the files the previous one left, so their order matters.
TEST(MarkCleanExit, CleanExitAndSettings) {
  TempDir d;
  std::string prefs = d.file("Default/Preferences");
  std::string local = d.file("Local State");
  // Odd spacing, a tab and a second exit_type outside the profile show that both are found. The
  // sound entry sits in the object that must gain notifications, so its survival proves a merge,
  // not a replacement.
  writeText(prefs,
            "{\"profile\":{\"exit_type\"  :\t\"Crashed\",\"exited_cleanly\": false,"
            "\"name\":\"Человек 1\",\"default_content_setting_values\":{\"sound\":1}},"
            "\"translate\":{\"enabled\":true},\"x\":[1, 2,  3],\"exit_type\":\"\"}\n");
  // The inner key has a space before its colon and the expected text has none: key, colon and
  // value are replaced as one piece.
  writeText(local, "{\"exited_cleanly\":false,\"other\":{\"exited_cleanly\" :false}}");
  // Narrow permissions set beforehand let the later check tell a kept mode from a default one.
  if (!names::kWindows) fs::permissions(fsPath(prefs), fs::perms(0600));
  markCleanExit(d.str());
  json::Value p = parsed(readText(prefs));
  EXPECT_EQ(p["profile"]["exit_type"], "Normal");
  EXPECT_EQ(p["profile"]["exited_cleanly"], true);
  EXPECT_EQ(p["exit_type"], "Normal");
  EXPECT_EQ(p["profile"]["name"], "Человек 1");
  EXPECT_EQ(p["profile"]["default_content_setting_values"]["sound"], 1);
  EXPECT_EQ(p["x"], json::Value::array({1, 2, 3}));
  expectSettings(p);
  // Local State holds no settings: only the two values change, the rest
  // stays byte for byte.
  EXPECT_EQ(readText(local), "{\"exited_cleanly\":true,\"other\":{\"exited_cleanly\":true}}");
  if (!names::kWindows) {
    EXPECT_EQ(fs::status(fsPath(prefs)).permissions() & fs::perms::all, fs::perms(0600));
  }
  EXPECT_FALSE(fs::exists(fsPath(prefs + ".tmp")));

  // Already clean and set: not written at all.
  // Whole seconds: some file systems keep no finer times.
  auto old = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                      std::chrono::hours(24));
  // Backdating by a day makes any rewrite visible. With fresh files, a second write could land on
  // the same time stamp and go unnoticed.
  fs::last_write_time(fsPath(prefs), old);
  fs::last_write_time(fsPath(local), old);
  markCleanExit(d.str());
  EXPECT_EQ(fs::last_write_time(fsPath(prefs)), old);
  EXPECT_EQ(fs::last_write_time(fsPath(local)), old);

  // After another crash only the exit is marked again.
  std::string text = readText(prefs);
  size_t at = text.find("\"Normal\"");
  // Stops here if nothing was found, since replace would throw on npos. The 8 below is the length
  // of Normal with its two quotes.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 8, "\"Crashed\"");
  writeText(prefs, text);
  markCleanExit(d.str());
  p = parsed(readText(prefs));
  EXPECT_EQ(p["profile"]["exit_type"], "Normal");
  expectSettings(p);
}

TEST(MarkCleanExit, FreshOddOrUnreadableProfile) {
  TempDir d;
  // Nothing there yet: the settings alone, for the first start.
  markCleanExit(d.str());
  // Reading this file back also shows that the missing Default directory was created.
  expectSettings(parsed(readText(d.file("Default/Preferences"))));
  EXPECT_FALSE(fs::exists(d.path() / "Local State"));
  EXPECT_FALSE(fs::exists(d.path() / "Default" / "Preferences.tmp"));

  // Preferences that are not the browser's JSON keep all but the exit.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"not json \"exit_type\":\"Crashed\"", "not json \"exit_type\":\"Normal\""},
      {"[\"exited_cleanly\":false]", "[\"exited_cleanly\":true]"},
      {"{\"translate\":\"on\",\"exit_type\":\"x\"}",
       "{\"translate\":\"on\",\"exit_type\":\"Normal\"}"},
  };
  // The first two texts do not parse; the third does, but its translate is a string where the
  // settings need an object. Each case gets its own directory, so nothing carries over.
  for (const auto& c : cases) {
    TempDir odd;
    writeText(odd.file("Default/Preferences"), c.text);
    markCleanExit(odd.str());
    EXPECT_EQ(readText(odd.file("Default/Preferences")), c.want) << c.text;
  }

  // Files that cannot be read as files are skipped; the other one is edited.
  TempDir u;
  // A directory under the file's name makes reading fail without relying on permissions, which a
  // privileged user would bypass.
  fs::create_directories(u.path() / "Default" / "Preferences");
  writeText(u.file("Local State"), "{\"exited_cleanly\":false}");
  markCleanExit(u.str());
  EXPECT_TRUE(fs::is_directory(u.path() / "Default" / "Preferences"));
  EXPECT_EQ(readText(u.file("Local State")), "{\"exited_cleanly\":true}");
}

}  // namespace
}  // namespace kp
