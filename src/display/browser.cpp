#include "display/browser.h"

#include <filesystem>
#include <regex>
#include <system_error>

#include "app/globals.h"
#include "base/fs.h"
#include "platform/browsers.h"
#include "platform/files.h"
#include "platform/names.h"

namespace kp {

std::string findBrowser() {
  for (const std::string& path : os::browserCandidates()) {
    std::error_code ec;
    auto st = std::filesystem::status(fsPath(path), ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return path;
  }
  return {};
}

bool isEdgeBrowser(const std::string& path) {
  if (std::regex_search(path, globals().edgeName)) return true;
  if (names::kEdgeCommandPrefix.empty()) return false;
  return pathUtf8(fsPath(path).filename()).starts_with(names::kEdgeCommandPrefix);
}

std::vector<std::string> browserArgs(const std::string& browser, const std::string& profile,
                                     const std::string& page, bool windowed,
                                     std::optional<WindowBox> box) {
  std::vector<std::string> args = {
      "--user-data-dir=" + profile,
      "--no-first-run",
      "--no-default-browser-check",
      "--autoplay-policy=no-user-gesture-required",
      "--disable-session-crashed-bubble",
      "--disable-infobars",
      "--noerrdialogs",
      "--disable-pinch",
      "--overscroll-history-navigation=0",
      "--disable-features=Translate,msEdgeSidebarV2,msHubApps",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "--disable-background-mode",
  };
  if (box)
    args.push_back("--window-position=" + std::to_string(box->x) + "," + std::to_string(box->y));
  if (windowed) {
    args.push_back("--app=" + page);
    args.push_back("--window-size=540,960");
    return args;
  }
  if (box) args.push_back("--window-size=" + std::to_string(box->w) + "," + std::to_string(box->h));
  args.push_back("--kiosk");
  args.push_back(page);
  if (isEdgeBrowser(browser)) args.push_back("--edge-kiosk-type=fullscreen");
  return args;
}

namespace {

// Rewrites the file through a temporary copy and a rename, so that a crash in
// the middle never leaves the browser half a file; the copy takes the
// original's permissions.
void rewrite(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto perms = fs::status(fsPath(path), ec).permissions();
  if (ec) return;
  std::string tmp = path + ".tmp";
  if (!os::writeFileSynced(tmp, text).ok()) {
    fs::remove(fsPath(tmp), ec);
    return;
  }
  fs::permissions(fsPath(tmp), perms, fs::perm_options::replace, ec);
  if (!os::replaceFile(tmp, path).ok()) fs::remove(fsPath(tmp), ec);
}

}  // namespace

void markCleanExit(const std::string& profile) {
  const Globals& g = globals();
  for (const std::string& path :
       {joinPath(joinPath(profile, "Default"), "Preferences"), joinPath(profile, "Local State")}) {
    std::string text;
    if (!readFile(path, &text)) continue;
    std::string out = std::regex_replace(text, g.exitTypePattern, "\"exit_type\":\"Normal\"");
    out = std::regex_replace(out, g.cleanExitPattern, "\"exited_cleanly\":true");
    if (out != text) rewrite(path, out);
  }
}

}  // namespace kp
