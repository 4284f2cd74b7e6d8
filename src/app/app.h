// The worker's one shared record, its persisted binding (state.json) and
// playlist (playlist.json), and the video cache folder.
//
// The JSON documents of the App (state.json, playlist.json, remote.json) are
// changed under mu and written outside it by saveDocuments: no encoding, no
// disk write and no flush ever holds the lock. A document whose write failed
// stays marked unsaved and is written again at the next saveDocuments.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/activity.h"
#include "app/config.h"
#include "app/stop.h"
#include "base/json.h"

namespace kp {

struct RemoteConfig;

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;  // the zero value (epoch) means "never"
// Durations between events of this process (heartbeats, the window's watch)
// are measured on this clock, which a change of the computer's clock does not
// move. Its zero value means "never".
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// The binding of this device to a backend, as kept in state.json.
struct State {
  std::string server;
  std::string deviceID;
  std::string pairingCode;
  std::string locationCode;
  std::string deviceToken;  // plain in memory; protected in the file
};

// A playlist reply with more videos than this does not decode: far above any
// real point's list, low enough that a pass over the list, its file and the
// page's state document stay small.
inline constexpr size_t kMaxPlaylistItems = 10000;

// One entry of the cached playlist.
struct Item {
  int64_t id = 0;
  std::string filename;
  std::string label;
  std::string fileHash;
  int64_t orderIndex = 0;
  std::string timeStart;
  std::string timeEnd;
  std::string local;
  bool operator==(const Item&) const = default;
};

// A playlist; nullopt is "no list at all" (written as null), which differs
// from an empty list (written as []).
using ItemList = std::optional<std::vector<Item>>;

// What the cache knows of one finished file: its size and digest as it
// arrived (the digest's algorithm follows from its length, as for file_hash;
// empty until known), and whether it has since been found to differ.
struct CachedFile {
  int64_t size = 0;
  std::string digest;
  bool damaged = false;
  bool operator==(const CachedFile&) const = default;
};

// An entry of playlist.json: the item, and the size and digest of its file as
// it arrived (0 and "" in files of earlier releases, which still load).
struct SavedItem : Item {
  int64_t localSize = 0;
  std::string localDigest;
};
using SavedItemList = std::optional<std::vector<SavedItem>>;

}  // namespace kp

// playlist.json holds at most a full playlist, each entry with its members.
template <>
struct kp::json::LimitsFor<kp::SavedItemList> {
  static constexpr Limits value{64, kp::kMaxPlaylistItems, 32 * kp::kMaxPlaylistItems};
};

namespace kp {

// The JSON documents that the App keeps on disk.
enum class Doc { State, Playlist, Remote };

struct App {
  // Fixed once newApp returns (quit: set once before the tasks start).
  std::string dataDir;
  Config cfg;
  std::function<void()> quit;

  // Serialises the writers of the App's documents; taken before mu, never
  // while mu is held.
  std::mutex saveMu;

  // The state document's item list as JSON, built once per rev by the local
  // server (own lock, taken before mu).
  struct PageItems {
    std::mutex mu;
    int64_t rev = -1;
    std::string json;
  };
  PageItems pageItems;

  std::mutex mu;  // guards every field below
  State state;
  ItemList items;
  int64_t rev = 0;
  bool online = false;
  TimePoint lastSync{};
  std::string lastError;
  std::string progress;
  bool needPair = false;
  MonoTime lastBeat{};
  MonoTime lastBye{};
  int64_t exitCode = 0;
  std::string updateNote;
  bool updateUrgent = false;
  std::string zone;
  std::shared_ptr<const RemoteConfig> remote;  // replaced whole, never changed
  std::chrono::nanoseconds clockOffset{0};     // backend clock minus local clock
  // What is known of the cache's finished files, by local name.
  std::map<std::string, CachedFile> cached;
  // remote.json as it is to be written; empty: the file is to be removed.
  std::string remoteText;
  // Changes of each document (by Doc) and how many of them are on disk.
  struct DocMark {
    uint64_t changed = 0;
    uint64_t saved = 0;
    bool failing = false;  // the last write failed (logged once)
  };
  std::array<DocMark, 3> docs{};

  // Wake-up signals (own synchronisation; fixed after newApp).
  WakeSignal wake;
  WakeSignal reportWake;
  // Last results of the loops and guards, for the technician's page (own lock).
  Activity activity;

  std::string statePath() const;
  std::string manifestPath() const;
  std::string remotePath() const;
  std::string videosDir() const;

  // A copy of the binding, taken under the lock.
  State snapshot();
  // Marks a document changed; saveDocuments writes it. Caller holds mu.
  void markChangedLocked(Doc doc);
  // Marks state.json changed. Caller holds mu and calls saveDocuments once
  // it has released the lock.
  void saveStateLocked();
  // Replaces the playlist; when it differs, raises rev and marks
  // playlist.json changed. Caller holds mu.
  void setItemsLocked(ItemList items);
  // Puts one item into the playlist at pos, raises rev and marks
  // playlist.json changed. Caller holds mu.
  void addItemLocked(size_t pos, Item item);
  // Writes every document with changes not yet on disk; a failed write is
  // logged once ("запись %s: %v") and tried again at the next call, and its
  // success afterwards is logged too. Call without mu held. True when every
  // document is on disk.
  bool saveDocuments();
  void kick() { wake.signal(); }
  void kickReport() { reportWake.signal(); }

  // Heartbeat of the page.
  void beat();
  void bye();
  std::pair<MonoTime, MonoTime> beatInfo();

  // Items whose cached file can be played, in order (see checkCached).
  std::vector<Item> existing(const std::vector<Item>& items);
  // One look at each item's cached file: whether it can be played, that is,
  // it is present, larger than 0 bytes, not marked damaged and of the size it
  // arrived with (a file without a record is taken as it is, and its size is
  // recorded). A file whose size differs from its record is logged, removed
  // and marked damaged, so that it is fetched again. Call without mu held.
  std::vector<char> checkCached(const std::vector<Item>& items);
  // Removes every file of the cache folder not named in keep (all with nullopt).
  void cleanupFiles(const std::optional<std::set<std::string>>& keep) const;
};

// Builds the worker's App from the files of the data folder.
std::unique_ptr<App> newApp(const std::string& dataDir, const Config& cfg);

// Writes JSON through path + ".tmp" and a rename that replaces the target;
// the data reaches the disk before the rename. Failures are logged; the
// result tells whether the file was written.
bool writeJSONAtomic(const std::string& path, const json::Value& value);
template <class T>
bool writeJSONAtomic(const std::string& path, const T& record) {
  return writeJSONAtomic(path, json::toValue(record));
}

// Reads state.json text into a State: a protected token is opened; a plain one
// is taken as it is (*plainToken is set). Decoding errors leave fields empty.
State decodeState(std::string_view text, bool* plainToken);
// The file form of a State: the token protected and Base64-encoded.
json::Value encodeState(const State& s);

}  // namespace kp

template <>
struct kp::json::Fields<kp::State> {
  static constexpr auto list = std::make_tuple(
      field("server", &State::server), field("device_id", &State::deviceID),
      field("pairing_code", &State::pairingCode), field("location_code", &State::locationCode),
      field("device_token", &State::deviceToken));
};

template <>
struct kp::json::Fields<kp::Item> {
  static constexpr auto list = std::make_tuple(
      field("id", &Item::id), field("filename", &Item::filename), field("label", &Item::label),
      field("file_hash", &Item::fileHash), field("order_index", &Item::orderIndex),
      field("time_start", &Item::timeStart), field("time_end", &Item::timeEnd),
      field("local", &Item::local));
};

template <>
struct kp::json::Fields<kp::SavedItem> {
  static constexpr auto list =
      std::tuple_cat(kp::json::Fields<kp::Item>::list,
                     std::make_tuple(field("local_size", &SavedItem::localSize),
                                     field("local_digest", &SavedItem::localDigest)));
};
