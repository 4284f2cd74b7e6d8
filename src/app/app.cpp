#include "app/app.h"

#include <filesystem>
#include <functional>
#include <system_error>

#include "app/binding.h"
#include "base/base64.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/protect.h"

namespace kp {

namespace fs = std::filesystem;

namespace {

// Test seam: lets a test make the final rename fail.
std::function<Status(const std::string&, const std::string&)>& replaceHook() {
  static std::function<Status(const std::string&, const std::string&)> hook;
  return hook;
}

}  // namespace

void setReplaceFileHookForTest(std::function<Status(const std::string&, const std::string&)> h) {
  replaceHook() = std::move(h);
}

std::string App::statePath() const { return joinPath(dataDir, "state.json"); }
std::string App::manifestPath() const { return joinPath(dataDir, "playlist.json"); }
std::string App::remotePath() const { return joinPath(dataDir, "remote.json"); }
std::string App::videosDir() const { return joinPath(dataDir, "videos"); }

State App::snapshot() {
  std::lock_guard<std::mutex> lk(mu);
  return state;
}

void App::saveStateLocked() { writeJSONAtomic(statePath(), encodeState(state)); }

void App::setItemsLocked(ItemList next) {
  if (json::encodeCompact(items) == json::encodeCompact(next)) return;
  items = std::move(next);
  ++rev;
  writeJSONAtomic(manifestPath(), json::toValue(items));
}

void App::beat() {
  std::lock_guard<std::mutex> lk(mu);
  lastBeat = Clock::now();
}

void App::bye() {
  std::lock_guard<std::mutex> lk(mu);
  lastBye = Clock::now();
}

std::pair<TimePoint, TimePoint> App::beatInfo() {
  std::lock_guard<std::mutex> lk(mu);
  return {lastBeat, lastBye};
}

std::vector<Item> App::existing(const std::vector<Item>& in) const {
  std::vector<Item> out;
  fs::path dir = fsPath(videosDir());
  for (const auto& it : in) {
    if (it.local.empty()) continue;
    std::error_code ec;
    auto st = fs::status(dir / fsPath(it.local), ec);
    if (ec || !fs::is_regular_file(st)) continue;
    auto size = fs::file_size(dir / fsPath(it.local), ec);
    if (ec || size == 0) continue;
    out.push_back(it);
  }
  return out;
}

void App::cleanupFiles(const std::optional<std::set<std::string>>& keep) const {
  std::error_code ec;
  fs::directory_iterator iter(fsPath(videosDir()), ec);
  if (ec) return;
  for (const auto& entry : iter) {
    std::error_code e2;
    if (entry.is_directory(e2)) continue;
    std::string name = pathUtf8(entry.path().filename());
    if (keep && keep->count(name)) continue;
    if (fs::remove(entry.path(), e2) && !e2) logf("удалён из кэша: {}", oneLine(name));
  }
}

bool writeJSONAtomic(const std::string& path, const json::Value& value) {
  std::string text = json::dump(value, 2);
  if (text.empty()) return false;
  std::string tmp = path + ".tmp";
  if (Status st = os::writeFileSynced(tmp, text); !st) {
    logf("запись {}: {}", path, st.message());
    return false;
  }
  Status st = replaceHook() ? replaceHook()(tmp, path) : os::replaceFile(tmp, path);
  if (!st) logf("запись {}: {}", path, st.message());
  return st.ok();
}

State decodeState(std::string_view text, bool* plainToken) {
  State s;
  *plainToken = false;
  (void)json::decode(text, s);
  if (s.deviceToken.empty()) return s;
  if (auto raw = base64Decode(s.deviceToken)) {
    if (auto plain = os::unprotectSecret(*raw)) {
      s.deviceToken = *plain;
      return s;
    }
    // Valid Base64 that the protection does not accept: either a token from
    // an older release that happens to be Base64, or a blob of another user
    // or a lost key. Tokens are opaque, so the first reading wins only when
    // the text cannot be a protected blob at all.
    if (os::looksProtected(*raw)) {
      s.deviceToken.clear();
      return s;
    }
  }
  *plainToken = true;  // an older release wrote the token in plain
  return s;
}

json::Value encodeState(const State& s) {
  State out = s;
  if (!out.deviceToken.empty()) {
    auto blob = os::protectSecret(out.deviceToken);
    if (blob) {
      out.deviceToken = base64Encode(*blob);
    } else {
      // Never write the credential in plain: without protection the device
      // must pair again after a restart.
      logf("защита токена: {}", blob.error().message);
      out.deviceToken.clear();
    }
  }
  return json::toValue(out);
}

std::unique_ptr<App> newApp(const std::string& dataDir, const Config& cfg) {
  auto app = std::make_unique<App>();
  app->dataDir = dataDir;
  app->cfg = cfg;

  std::lock_guard<std::mutex> lk(app->mu);
  bool plainToken = false;
  std::string text;
  if (readFile(app->statePath(), &text)) app->state = decodeState(text, &plainToken);

  ItemList items;
  if (readFile(app->manifestPath(), &text)) (void)json::decode(text, items);
  if (items) {
    std::vector<Item> kept = app->existing(*items);
    if (!kept.empty()) app->items = std::move(kept);
  }

  bool made = false;
  if (app->state.deviceID.empty()) {
    app->state.deviceID = newDeviceID();
    made = true;
  }
  if (app->state.pairingCode.empty()) {
    app->state.pairingCode = newPairingCode();
    made = true;
  }
  if (made || plainToken) app->saveStateLocked();
  return app;
}

}  // namespace kp
