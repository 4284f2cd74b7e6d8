/*
 * Brings server addresses into one form and applies changes of server or pairing to the app. The
 * functions that change the app edit its fields and call saveStateLocked() under the mutex, then
 * call saveDocuments() once it is released. Setting a server and resetting the pairing also kick
 * the app, so that its loop notices. The rest makes the identifier and pairing code.
 */
#include "app/binding.h"

#include <fmt/format.h>

#include <regex>

#include "app/app.h"
#include "app/globals.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/names.h"

namespace kp {

namespace {

// One pass, built from scheme, host and path alone, which is how user information, query and
// fragment disappear.
std::string normalizeOnce(std::string_view address) {
  std::string s(trimSpace(address));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return {};
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto u = parseUrl(s);
  if (!u || u->host.empty()) return {};
  if (u->scheme != "http" && u->scheme != "https") return {};
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return u->scheme + "://" + u->host + path;
}

}  // namespace

// For example, "/a%3Fb" decodes to "/a?b"; a second pass takes "?b" for a query and returns "/a",
// so the address is refused.
std::string normalizeServer(std::string_view address) {
  std::string norm = normalizeOnce(address);
  // The result is stored, logged and read back as an address: one whose
  // decoded path would read back as something else ("%25", "%3f", "%23", a
  // control character, white space at the end) is not usable.
  if (!norm.empty() && normalizeOnce(norm) != norm) return {};
  return norm;
}

std::pair<std::string, bool> setServer(App& app, std::string_view address) {
  std::string norm = normalizeServer(address);
  if (norm.empty()) return {"", false};
  {
    std::lock_guard<std::mutex> lk(app.mu);
    if (norm == app.state.server) {
      // fall through to the kick below without saving or logging
    } else {
      // A first server has no old pairing to drop, so the code already on the screen stays valid.
      if (!app.state.server.empty()) {
        app.state.locationCode.clear();
        app.state.deviceToken.clear();
        app.state.pairingCode = newPairingCode();
        app.setItemsLocked(std::nullopt);
      }
      app.state.server = norm;
      app.lastError.clear();
      app.saveStateLocked();
      logf("сервер: {}", norm);
    }
  }
  app.saveDocuments();
  app.kick();
  return {norm, true};
}

void migrateServer(App& app) {
  {
    std::lock_guard<std::mutex> lk(app.mu);
    std::string old = app.state.server;
    std::string next = migrateURL(old);
    // Nothing to migrate, so nothing is saved or logged.
    if (next == old) return;
    app.state.server = next;
    app.saveStateLocked();
    logf("адрес сервера: {} → {} (привязка сохранена)", oneLine(old), oneLine(next));
  }
  app.saveDocuments();
}

void resetPairing(App& app) {
  {
    std::lock_guard<std::mutex> lk(app.mu);
    app.state.locationCode.clear();
    app.state.deviceToken.clear();
    app.state.pairingCode = newPairingCode();
    app.needPair = false;
    app.setItemsLocked(std::nullopt);
    app.cached.clear();
    app.saveStateLocked();
  }
  // The dropped playlist is saved before its videos are deleted: a stop in between leaves spare
  // files, not a saved list of missing ones.
  app.saveDocuments();
  app.cleanupFiles(std::nullopt);
  logf("привязка сброшена, новый код: {}", app.snapshot().pairingCode);
  app.kick();
}

void resetAll(App& app) {
  {
    std::lock_guard<std::mutex> lk(app.mu);
    app.state.server.clear();
    app.saveStateLocked();
  }
  // Called after the mutex is released, because resetPairing() locks it itself.
  resetPairing(app);  // saves both changes
}

std::string deviceIDForHost(std::string_view hostName, std::string_view randomHex) {
  std::string clean = std::regex_replace(std::string(hostName), globals().hostNameFilter, "-");
  size_t b = clean.find_first_not_of('-');
  size_t e = clean.find_last_not_of('-');
  clean = b == std::string::npos ? std::string() : clean.substr(b, e - b + 1);
  // Cut after trimming, so a hyphen may remain at the end.
  if (clean.size() > 24) clean.resize(24);
  std::string id(names::kDeviceIdPrefix);
  if (!clean.empty()) id += clean + "-";
  return id + std::string(randomHex);
}

std::string newDeviceID() {
  std::string raw = randomBytes(4);
  std::string hex;
  // The bytes must be unsigned: a negative char would be printed with a minus sign instead of as
  // two digits.
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return deviceIDForHost(os::hostName(), hex);
}

std::string newPairingCode() { return std::to_string(randomUniform(900000) + 100000); }

}  // namespace kp
