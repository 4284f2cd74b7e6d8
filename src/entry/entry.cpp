/*
 * Carries the process from its arguments to an exit code. Parse errors, help and the version check
 * return before the data folder is touched, and uninstall returns before anything is created
 * there. Otherwise the folder, log and configuration are prepared in that order, and control
 * passes to the worker or the guardian, whose result becomes the exit code.
 */
#include "entry/entry.h"

#include <filesystem>
#include <system_error>

#include "app/config.h"
#include "app/globals.h"
#include "base/buildinfo.h"
#include "base/fs.h"
#include "entry/command_line.h"
#include "guardian/guardian.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "worker/worker.h"

namespace kp {

namespace fs = std::filesystem;

std::string defaultDataDir() {
  std::string base;
  // A variable that is set but empty is skipped like a missing one, here and in the branches
  // below.
  if (auto v = os::getEnv("LOCALAPPDATA"); v && !v->empty()) {
    base = *v;
  } else if (auto a = os::getEnv("AppData"); a && !a->empty()) {
    base = *a;
  } else if (auto h = os::userDataHome(); h && !h->empty()) {
    base = *h;
  } else {
    base = ".";
  }
  return joinPath(base, "KovalendraPlayer");
}

std::string absolutePath(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(fsPath(dir), ec);
  if (ec) return dir;
  // Normalising works on the text alone and keeps a final separator, so "rel/dir/" still needs the
  // loop below.
  p = p.lexically_normal();
  std::string s = pathUtf8(p);
  // A clean path has no trailing separator, except a root.
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\') && p.has_relative_path()) {
    s.pop_back();
    p = fsPath(s);
  }
  return s;
}

std::optional<os::AppendFile> openLog(const std::string& path, bool rotate) {
  if (rotate) {
    std::error_code ec;
    auto size = fs::file_size(fsPath(path), ec);
    // A missing file sets ec, and the size returned is then the largest possible value, so ec has
    // to be tested first.
    if (!ec && size > kLogRotateBytes) {
      // Only one old log is kept. Errors of both steps are ignored, and the log is opened for
      // appending either way.
      fs::remove(fsPath(path + ".old"), ec);
      fs::rename(fsPath(path), fsPath(path + ".old"), ec);
    }
  }
  auto f = os::AppendFile::open(path);
  if (!f) return std::nullopt;
  return std::move(*f);
}

int runMain(const std::vector<std::string>& args) { return runMain(args, GuardianTimings{}); }

int runMain(const std::vector<std::string>& args, const GuardianTimings& timings) {
  // Before anything writes: a console stream whose reader has gone must not
  // end the process.
  os::ignoreBrokenPipe();
  ParsedOptions parsed = parseOptions(args);
  if (parsed.exitCode) {
    (void)os::writeStderr(parsed.message.data(), parsed.message.size());
    return *parsed.exitCode;
  }
  options opts = parsed.opts;
  if (opts.selfcheck) {
    std::string v = programVersion();
    (void)os::writeStdout(v.data(), v.size());
    return 0;
  }
  (void)globals();

  std::string exe = os::executablePath();
  std::string dataDir = opts.dataDir.empty() ? defaultDataDir() : opts.dataDir;
  dataDir = absolutePath(dataDir);
  // Written back so that uninstall and both roles receive the absolute path.
  opts.dataDir = dataDir;

  if (opts.uninstall) return runUninstall(exe, opts, timings);

  // Every folder created is made durable with its name: state.json and the
  // device key written later must not outlive the folders that hold them.
  if (Status st = os::createFolders(joinPath(dataDir, "videos")); !st) {
    std::string msg = "не удалось создать папку данных: " + st.message() + "\n";
    (void)os::writeStderr(msg.data(), msg.size());
    return 1;
  }

  // Both roles append to the same player.log; only the process that is not a worker may move it
  // aside.
  auto logFile = openLog(joinPath(dataDir, "player.log"), !opts.worker);
  if (logFile) log::setFile(&*logFile);

  std::string exeDir = exe.empty() ? std::string(".") : pathUtf8(fsPath(exe).parent_path());
  Config cfg = loadConfig(exeDir);
  // Zero, the value when no port is given, and negative numbers leave the configured port in
  // place.
  if (opts.port > 0) cfg.port = opts.port;
  if (!opts.updateURL.empty()) cfg.updateURL = opts.updateURL;

  int code = opts.worker ? runWorker(exe, opts, cfg) : runGuardian(exe, args, opts, cfg, timings);

  // The log was given a pointer to the local logFile, so it is detached before the file is closed
  // and goes out of scope.
  log::setFile(nullptr);
  if (logFile) logFile->close();
  return code;
}

}  // namespace kp
