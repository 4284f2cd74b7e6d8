#include "app/exetools.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <regex>
#include <system_error>
#include <vector>

#include "app/globals.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"

namespace kp {

namespace {

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A decimal integer with an optional sign, as a strict integer parser takes
// it; nullopt when the text is not one or does not fit.
std::optional<int64_t> parsePart(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string versionOf(const std::string& path, std::chrono::milliseconds timeLimit) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(fsPath(path), ec)) return {};
  os::RunOptions opts;
  opts.timeout = timeLimit;
  auto run = os::runCaptured(path, {"--selfcheck"}, opts);
  if (!run.ok() || run->timedOut || run->exitCode != 0) return {};
  std::string out(trimSpace(run->out));
  if (!std::regex_match(out, globals().versionPattern)) return {};
  return out;
}

int cmpVersion(const std::string& a, const std::string& b) {
  auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    int64_t x = i < pa.size() ? parsePart(pa[i]).value_or(0) : 0;
    int64_t y = i < pb.size() ? parsePart(pb[i]).value_or(0) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

bool versionPartsFit(const std::string& v) {
  for (auto p : splitDots(v))
    if (!parsePart(p)) return false;
  return true;
}

Status copyFile(const std::string& source, const std::string& dest) {
  return os::copyFileSynced(source, dest);
}

Status replaceExe(const std::string& source, const std::string& dest) {
  return replaceExe(source, dest, os::replaceFile);
}

Status replaceExe(const std::string& source, const std::string& dest, const RenameFn& rename) {
  std::error_code ec;
  auto dir = fsPath(dest).parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{"mkdir " + pathUtf8(dir) + ": " + ec.message()};
  }
  const std::string fresh = dest + ".new";
  const std::string old = dest + ".old";
  if (Status s = copyFile(source, fresh); !s) return s;
  if (!std::filesystem::exists(fsPath(dest), ec)) {
    Status placed = rename(fresh, dest);
    if (!placed) std::filesystem::remove(fsPath(fresh), ec);
    return placed;
  }
  // The previous file is kept as ".old" while dest keeps its name: a copy,
  // not a second name, so that ".old" can be replaced below even where the
  // system guards every name of a running program (wine).
  if (Status s = copyFile(dest, old); !s) {
    std::filesystem::remove(fsPath(fresh), ec);
    return s;
  }
  if (rename(fresh, dest)) return {};
  // Renaming over dest was refused (on Windows a running executable can be
  // moved, not replaced): move it aside and put the copy in its place.
  std::filesystem::remove(fsPath(old), ec);
  if (Status s = rename(dest, old); !s) {
    std::filesystem::remove(fsPath(fresh), ec);
    return s;
  }
  Status placed = rename(fresh, dest);
  if (placed) return {};
  (void)rename(old, dest);
  return placed;
}

bool repairExe(const std::string& dest) {
  std::error_code ec;
  if (std::filesystem::exists(fsPath(dest), ec)) return false;
  for (const char* suffix : {".old", ".new"}) {
    std::string from = dest + suffix;
    if (!std::filesystem::exists(fsPath(from), ec)) continue;
    if (Status s = os::replaceFile(from, dest); !s) {
      logf("замена {} прервалась, и вернуть файл не удалось: {}", dest, s.message());
      return false;
    }
    logf("замена {} прервалась — возвращён {}", dest, pathUtf8(fsPath(from).filename()));
    return true;
  }
  return false;
}

}  // namespace kp
