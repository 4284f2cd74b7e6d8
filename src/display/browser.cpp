#include "display/browser.h"

#include <filesystem>
#include <optional>
#include <regex>
#include <string_view>
#include <system_error>

#include "app/globals.h"
#include "base/fs.h"
#include "base/json.h"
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

// Everything the player asks of the browser so that only the page is seen
// and heard: its switches here, and its profile settings in
// kProfileSettings below.
//
// Switches of note: --disable-background-networking also keeps the update
// detector from starting, so an old browser or a clock far ahead never shows
// the "can't update" notice; --simulate-outdated-no-au with a date far ahead
// covers browsers that start that detector anyway (the date is taken as the
// build date, so the build never looks outdated). --deny-permission-prompts
// answers every permission request (notifications among them) with "no"
// instead of a prompt over the picture.
constexpr std::string_view kBrowserSwitches[] = {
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

std::vector<std::string> browserArgs(const std::string& browser, const std::string& profile,
                                     const std::string& page, bool windowed,
                                     std::optional<WindowBox> box) {
  std::vector<std::string> args = {"--user-data-dir=" + profile};
  for (std::string_view s : kBrowserSwitches) args.emplace_back(s);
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

// Writes the file through a temporary copy, flushed, and a rename over it, so
// that a power cut in the middle leaves the browser either file whole; the
// copy takes the original's permissions.
void rewrite(const std::string& path, const std::string& text, bool present) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::optional<fs::perms> perms;
  if (present) {
    perms = fs::status(fsPath(path), ec).permissions();
    if (ec) return;
  }
  std::string tmp = path + ".tmp";
  if (!os::writeFileSynced(tmp, text).ok()) {
    fs::remove(fsPath(tmp), ec);
    return;
  }
  if (perms) fs::permissions(fsPath(tmp), *perms, fs::perm_options::replace, ec);
  if (!os::replaceFile(tmp, path).ok()) fs::remove(fsPath(tmp), ec);
}

// The settings of "Default/Preferences" that keep the browser's own offers
// and prompts off the picture: no offer to translate the page, no offer to
// save a password, notifications refused without asking, no question about
// the default browser.
struct ProfileSetting {
  std::string_view path;  // dotted
  bool value;
};
constexpr ProfileSetting kProfileSettings[] = {
    {"translate.enabled", false},
    {"credentials_enable_service", false},
    {"profile.password_manager_enabled", false},
    {"browser.check_default_browser", false},
};
constexpr std::string_view kNotificationsSetting = "profile.default_content_setting_values.notifications";
constexpr int kContentSettingBlock = 2;

// Sets one value at a dotted path, making the objects on the way; false when
// a member on the way is there but no object (the file is not the browser's).
bool setAt(json::Value& root, std::string_view path, const json::Value& value, bool* changed) {
  json::Value* at = &root;
  while (true) {
    if (!at->is_object()) return false;
    size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      auto it = at->find(key);
      if (it == at->end() || *it != value) {
        (*at)[key] = value;
        *changed = true;
      }
      return true;
    }
    if (!at->contains(key)) (*at)[key] = json::Value::object();
    at = &(*at)[key];
    path.remove_prefix(dot + 1);
  }
}

// The preferences with the player's settings, or nullopt when they hold
// already or the text is not a JSON object.
std::optional<std::string> withSettings(const std::string& text) {
  json::Value root = json::Value::object();
  if (!text.empty()) {
    Result<json::Value> read = json::parse(text);
    if (!read || !read->is_object()) return std::nullopt;
    root = std::move(*read);
  }
  bool changed = false;
  for (const ProfileSetting& s : kProfileSettings)
    if (!setAt(root, s.path, s.value, &changed)) return std::nullopt;
  if (!setAt(root, kNotificationsSetting, kContentSettingBlock, &changed)) return std::nullopt;
  if (!changed) return std::nullopt;
  return json::dump(root, -1);
}

}  // namespace

void markCleanExit(const std::string& profile) {
  const Globals& g = globals();
  const std::string prefs = joinPath(joinPath(profile, "Default"), "Preferences");
  for (const std::string& path : {prefs, joinPath(profile, "Local State")}) {
    std::string text;
    bool present = readFile(path, &text);
    if (!present && path != prefs) continue;
    std::string out = std::regex_replace(text, g.exitTypePattern, "\"exit_type\":\"Normal\"");
    out = std::regex_replace(out, g.cleanExitPattern, "\"exited_cleanly\":true");
    if (path == prefs) {
      // A fresh profile gets a Preferences of these settings alone, which the
      // browser completes on its first start.
      if (!present) {
        std::error_code ec;
        if (std::filesystem::exists(fsPath(path), ec) || ec) continue;  // not a file
        if (!os::createFolders(joinPath(profile, "Default")).ok()) continue;
      }
      if (auto edited = withSettings(out)) out = *edited;
    }
    if (out != text || !present) rewrite(path, out, present);
  }
}

}  // namespace kp
