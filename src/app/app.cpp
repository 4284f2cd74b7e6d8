/*
 * Turns the shared record into three JSON documents and back, and keeps the playlist in step with
 * the video files on disk. Changes made under mu only raise a counter; saveDocuments later copies
 * each changed document under the lock, writes the copy without it and records which generation
 * reached the disk. newApp goes the other way: it decodes the files, drops entries whose video is
 * missing or altered, fills in missing identifiers and saves. The mutex is not recursive, so
 * methods that lock it themselves must be called without it.
 */
#include "app/app.h"

#include <fmt/format.h>

#include <algorithm>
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
  // An empty function means that the real rename is used.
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

// A counter, not a flag, so a change made during a write is not lost: if generation 5 is being
// written and a change raises the counter to 6, saved becomes 5 and the document is still due.
void App::markChangedLocked(Doc doc) { ++docs[static_cast<size_t>(doc)].changed; }

void App::saveStateLocked() { markChangedLocked(Doc::State); }

void App::setItemsLocked(ItemList next) {
  // An equal list causes no new rev and no disk write. No list and an empty list compare as
  // different, so going from one to the other counts as a change.
  if (items == next) return;
  items = std::move(next);
  ++rev;
  markChangedLocked(Doc::Playlist);
}

void App::addItemLocked(size_t pos, Item item) {
  if (!items) items.emplace();
  // A position past the end appends: 9 in a list of 3 becomes 3.
  pos = std::min(pos, items->size());
  items->insert(items->begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
  ++rev;
  markChangedLocked(Doc::Playlist);
}

namespace {

// Writes text through path + ".tmp" and a rename that replaces path.
Status writeFileAtomic(const std::string& path, std::string_view text) {
  // The temporary name is the same for every write of a path, so writers of one path must not
  // overlap; saveDocuments ensures this with saveMu. If this write fails, the target keeps its old
  // content.
  std::string tmp = path + ".tmp";
  if (Status st = os::writeFileSynced(tmp, text); !st) return st;
  return replaceHook() ? replaceHook()(tmp, path) : os::replaceFile(tmp, path);
}

Status writeValueAtomic(const std::string& path, const json::Value& value) {
  std::string text = json::dump(value, 2);
  // Even a null value encodes to text, so empty output means failure and must not replace a good
  // file.
  if (text.empty()) return Error{"не удалось закодировать JSON"};
  return writeFileAtomic(path, text);
}

Status removeIfPresent(const std::string& path) {
  std::error_code ec;
  // A file that is already absent gives no error here, so removing twice still succeeds.
  fs::remove(fsPath(path), ec);
  if (ec) return Error{ec.message()};
  return {};
}

}  // namespace

bool App::saveDocuments() {
  // Held for the whole pass, so that an older copy cannot be renamed over a newer one.
  std::lock_guard<std::mutex> writers(saveMu);
  bool all = true;
  for (Doc doc : {Doc::State, Doc::Playlist, Doc::Remote}) {
    const size_t k = static_cast<size_t>(doc);
    uint64_t gen = 0;
    State st;
    SavedItemList list;
    std::string remote;
    {
      // Only copies under the lock; encoding and writing follow without it.
      std::lock_guard<std::mutex> lk(mu);
      if (docs[k].changed == docs[k].saved) continue;
      // Taken under the same lock as the copy, so the number describes exactly the content written
      // below.
      gen = docs[k].changed;
      if (doc == Doc::State) {
        st = state;
      } else if (doc == Doc::Playlist) {
        if (items) {
          list.emplace();
          list->reserve(items->size());
          for (const Item& it : *items) {
            SavedItem e;
            static_cast<Item&>(e) = it;
            // Items with a damaged or unknown file keep size 0 and an empty digest, from which
            // newApp makes no record.
            if (auto rec = cached.find(it.local); rec != cached.end() && !rec->second.damaged) {
              e.localSize = rec->second.size;
              e.localDigest = rec->second.digest;
            }
            list->push_back(std::move(e));
          }
        }
      } else {
        remote = remoteText;
      }
    }
    std::string path;
    Status result;
    if (doc == Doc::State) {
      path = statePath();
      result = writeValueAtomic(path, encodeState(st));
    } else if (doc == Doc::Playlist) {
      path = manifestPath();
      result = writeValueAtomic(path, json::toValue(list));
    } else {
      path = remotePath();
      result = remote.empty() ? removeIfPresent(path) : writeFileAtomic(path, remote);
    }
    std::lock_guard<std::mutex> lk(mu);
    DocMark& m = docs[k];
    if (result) {
      // Stores the generation copied, not the current count. After a failure saved stays behind,
      // which is what makes the next call try again.
      m.saved = gen;
      if (m.failing) logf("запись {}: удалась после прежней ошибки", path);
      m.failing = false;
    } else {
      if (!m.failing) logf("запись {}: {}", path, result.message());
      m.failing = true;
    }
    // A change that arrived during the write makes the result false although the write itself
    // succeeded.
    all = all && m.saved == m.changed;
  }
  return all;
}

void App::beat() {
  std::lock_guard<std::mutex> lk(mu);
  lastBeat = MonoClock::now();
}

void App::bye() {
  std::lock_guard<std::mutex> lk(mu);
  lastBye = MonoClock::now();
}

std::pair<MonoTime, MonoTime> App::beatInfo() {
  std::lock_guard<std::mutex> lk(mu);
  return {lastBeat, lastBye};
}

// Works in three steps so that no disk access happens under mu: measure the files, judge them
// against the records under the lock, then log and delete the damaged ones. The result has one
// flag for each input item, in the same order.
std::vector<char> App::checkCached(const std::vector<Item>& in) {
  const size_t n = in.size();
  const fs::path dir = fsPath(videosDir());
  // One stat each, without the lock (file_size fails for anything but a
  // regular file).
  std::vector<int64_t> sizes(n, -1);
  for (size_t j = 0; j < n; ++j) {
    if (in[j].local.empty()) continue;
    std::error_code ec;
    auto size = fs::file_size(dir / fsPath(in[j].local), ec);
    // An empty name, a missing file or a folder leaves -1, which is read below as "not there".
    if (!ec) sizes[j] = static_cast<int64_t>(size);
  }
  std::vector<char> ready(n, 0);
  std::vector<std::pair<std::string, std::string>> damaged;  // name, log line
  {
    std::lock_guard<std::mutex> lk(mu);
    for (size_t j = 0; j < n; ++j) {
      const std::string& name = in[j].local;
      if (name.empty()) continue;
      auto rec = cached.find(name);
      if (sizes[j] < 0) {
        if (rec != cached.end()) cached.erase(rec);  // gone: a download makes a new record
        continue;
      }
      if (rec == cached.end()) {
        // A file from before records were kept, or whose record was lost:
        // taken as it is.
        if (sizes[j] > 0) {
          // The record is stored as part of playlist.json, hence the mark. An empty file gets no
          // record and is not playable.
          cached[name] = CachedFile{sizes[j], "", false};
          markChangedLocked(Doc::Playlist);
          ready[j] = 1;
        }
        continue;
      }
      // Once marked, a file stays unplayable even if its size matches later, until the record is
      // replaced or erased. It also keeps a name listed twice from being reported twice.
      if (rec->second.damaged) continue;
      if (rec->second.size == sizes[j]) {
        ready[j] = 1;
        continue;
      }
      // With 1000 bytes recorded and 400 found, the file is marked here, before the lock is
      // released, so other callers stop playing it before it is deleted.
      rec->second.damaged = true;
      damaged.emplace_back(
          name, fmt::format("повреждён в кэше: {} (размер {} байт, а пришло {}) — скачаю заново",
                            oneLine(name), sizes[j], rec->second.size));
    }
  }
  for (const auto& [name, line] : damaged) {
    logLine(line);
    std::error_code ec;
    fs::remove(dir / fsPath(name), ec);  // if it resists, the download replaces it
  }
  return ready;
}

std::vector<Item> App::existing(const std::vector<Item>& in) {
  std::vector<char> ready = checkCached(in);
  std::vector<Item> out;
  for (size_t j = 0; j < in.size(); ++j)
    if (ready[j]) out.push_back(in[j]);
  return out;
}

void App::cleanupFiles(const std::optional<std::set<std::string>>& keep) const {
  std::error_code ec;
  fs::directory_iterator iter(fsPath(videosDir()), ec);
  if (ec) return;
  for (const auto& entry : iter) {
    std::error_code e2;
    // Subfolders are neither entered nor removed.
    if (entry.is_directory(e2)) continue;
    std::string name = pathUtf8(entry.path().filename());
    if (keep && keep->count(name)) continue;
    // Logged only when this call deleted the file; one that had already vanished returns false
    // without an error.
    if (fs::remove(entry.path(), e2) && !e2) logf("удалён из кэша: {}", oneLine(name));
  }
}

bool writeJSONAtomic(const std::string& path, const json::Value& value) {
  std::string text = json::dump(value, 2);
  if (text.empty()) return false;
  Status st = writeFileAtomic(path, text);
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
      // The plain flag stays false, so an unreadable token does not by itself make newApp rewrite
      // the file.
      s.deviceToken.clear();
      return s;
    }
  }
  *plainToken = true;  // an older release wrote the token in plain
  return s;
}

json::Value encodeState(const State& s) {
  // Works on a copy: the token in memory stays plain and usable even when protection fails.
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

  bool plainToken = false;
  std::string text;
  State state;
  if (readFile(app->statePath(), &text)) state = decodeState(text, &plainToken);

  SavedItemList saved;
  if (readFile(app->manifestPath(), &text)) (void)json::decode(text, saved);
  std::vector<Item> list;
  {
    std::lock_guard<std::mutex> lk(app->mu);
    app->state = std::move(state);
    if (saved) {
      for (SavedItem& e : *saved) {
        // Entries without a size get no record here; checkCached then accepts their file at its
        // present size.
        if (!e.local.empty() && e.localSize > 0)
          app->cached[e.local] =
              CachedFile{e.localSize, toLowerAscii(trimSpace(e.localDigest)), false};
        // Moves the Item part out of the entry, including its local name, so the record above has
        // to be made first.
        list.push_back(std::move(static_cast<Item&>(e)));
      }
    }
  }
  // Only the items whose file is present as it arrived are played.
  if (saved) {
    // Called between the two locked blocks because it takes mu itself.
    std::vector<Item> kept = app->existing(list);
    std::lock_guard<std::mutex> lk(app->mu);
    // If nothing is left, items stays "no list", even when the file held an empty one.
    if (!kept.empty()) app->items = std::move(kept);
  }

  {
    std::lock_guard<std::mutex> lk(app->mu);
    bool made = false;
    if (app->state.deviceID.empty()) {
      app->state.deviceID = newDeviceID();
      made = true;
    }
    if (app->state.pairingCode.empty()) {
      app->state.pairingCode = newPairingCode();
      made = true;
    }
    // A token found in plain is written back at once in its protected form.
    if (made || plainToken) app->saveStateLocked();
  }
  app->saveDocuments();
  return app;
}

}  // namespace kp
