#include "update/apply.h"

#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "app/globals.h"
#include "base/fs.h"
#include "platform/log.h"

namespace kp {

namespace fs = std::filesystem;

namespace {

std::string updateDir(const std::string& dataDir) { return joinPath(dataDir, "update"); }

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fsPath(path), ec);
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(fsPath(path), ec);
}

Status renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(fsPath(from), fsPath(to), ec);
  if (ec) return Error{"rename " + from + " " + to + ": " + ec.message()};
  return {};
}

void writeBlocked(const std::string& dataDir, const std::string& version) {
  json::Value v = json::Value::object();
  v["version"] = version;
  std::error_code ec;
  fs::create_directories(fsPath(updateDir(dataDir)), ec);
  // A failed write is logged by the writer.
  writeJSONAtomic(joinPath(updateDir(dataDir), "blocked.json"), v);
}

}  // namespace

std::string appliedPath(const std::string& dataDir) {
  return joinPath(updateDir(dataDir), "applied.json");
}

std::string failedPath(const std::string& dataDir) {
  return joinPath(updateDir(dataDir), "failed.json");
}

void confirmUpdate(const std::string& dataDir, const std::string& exe) {
  std::string marker = appliedPath(dataDir);
  if (!exists(marker)) return;
  removeQuietly(marker);
  removeQuietly(exe + ".old");
  logf("обновление до {} подтверждено", globals().version);
}

Status rollback(const std::string& dataDir, const std::string& exe) {
  return rollback(dataDir, exe, globals().version);
}

Status rollback(const std::string& dataDir, const std::string& exe, const std::string& badVersion) {
  std::string old = exe + ".old", bad = exe + ".bad";
  if (!exists(old)) return Error{"прежняя версия не сохранилась"};
  removeQuietly(bad);
  if (Status st = renameFile(exe, bad); !st) return st;
  if (Status st = renameFile(old, exe); !st) {
    (void)renameFile(bad, exe);
    return st;
  }
  writeBlocked(dataDir, badVersion);
  removeQuietly(appliedPath(dataDir));
  logf("версия {} не работает — возвращена прежняя, эта версия больше ставиться не будет", badVersion);
  return {};
}

void cleanupLeftovers(const std::string& exe, const std::string& dataDir) {
  removeQuietly(exe + ".bad");
  removeQuietly(exe + ".new");
  if (!exists(appliedPath(dataDir))) removeQuietly(exe + ".old");
}

}  // namespace kp
