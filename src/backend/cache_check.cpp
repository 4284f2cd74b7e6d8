#include "app/guard_action.h"
#include "backend/cache_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "backend/download.h"
#include "base/fs.h"
#include "base/strings.h"
#include "platform/file_reader.h"
#include "platform/log.h"
#include "platform/thread_priority.h"

namespace kp {

namespace {

// Feeds a whole file to the digest piece by piece, so that a stop is
// noticed between pieces. The bytes read, or nullopt when the file cannot
// be read to its end (or the token tripped).
std::optional<int64_t> digestFile(std::stop_token stop, const std::string& path, Hasher& h) {
  Result<os::FileReader> opened = os::FileReader::open(path);
  if (!opened) return std::nullopt;
  const os::FileReader& file = *opened;
  std::vector<char> buf(1 << 20);
  uint64_t offset = 0;
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    int64_t n = file.readAt(offset, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return static_cast<int64_t>(offset);
    h.write(buf.data(), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

}  // namespace

void verifyCache(std::stop_token stop, App& app) {
  os::lowerThreadPriority();
  // The playlist as it stands now; files that arrive later were just read.
  std::vector<std::pair<std::string, CachedFile>> todo;
  {
    std::lock_guard<std::mutex> lk(app.mu);
    if (app.items) {
      for (const Item& it : *app.items) {
        auto rec = app.cached.find(it.local);
        if (rec != app.cached.end()) todo.emplace_back(it.local, rec->second);
      }
    }
  }
  const std::string dir = app.videosDir();
  for (const auto& [name, seen] : todo) {
    if (stop.stop_requested()) return;
    if (seen.damaged) continue;
    // A record without a usable digest takes the SHA-256 the file has now.
    std::optional<Hasher> h = newHashFor(seen.digest);
    const bool adopt = !h;
    if (!h) h.emplace(GCRY_MD_SHA256);
    std::optional<int64_t> size = digestFile(stop, joinPath(dir, name), *h);
    if (!size) continue;
    const std::string got = h->hex();
    {
      std::lock_guard<std::mutex> lk(app.mu);
      auto rec = app.cached.find(name);
      // A record that changed meanwhile belongs to a file fetched again.
      if (rec == app.cached.end() || rec->second != seen) continue;
      if (adopt) {
        if (*size == seen.size) {
          rec->second.digest = got;
          app.markChangedLocked(Doc::Playlist);
        }
        continue;
      }
      if (*size == seen.size && equalFoldAscii(got, seen.digest)) continue;
      rec->second.damaged = true;
      if (app.items) {
        auto& list = *app.items;
        auto it =
            std::find_if(list.begin(), list.end(), [&](const Item& x) { return x.local == name; });
        if (it != list.end()) {
          list.erase(it);
          ++app.rev;
          app.markChangedLocked(Doc::Playlist);
        }
      }
    }
    guardAction(app, 
        fmt::format("повреждён в кэше: {} (содержимое изменилось) — скачаю заново", oneLine(name)));
    // A file that resists removal is replaced by the download's rename.
    std::error_code ec;
    std::filesystem::remove(fsPath(joinPath(dir, name)), ec);
    app.kick();
  }
  app.saveDocuments();
}

}  // namespace kp
