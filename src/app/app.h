// The worker's one shared record, its persisted binding (state.json) and
// playlist (playlist.json), and the video cache folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The binding of this device to a backend, as kept in state.json.
struct State {
  std::string server;
  std::string deviceID;
  std::string pairingCode;
  std::string locationCode;
  std::string deviceToken;  // plain in memory; protected in the file
};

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
};

// A playlist; nullopt is "no list at all" (written as null), which differs
// from an empty list (written as []).
using ItemList = std::optional<std::vector<Item>>;

struct App {
  // Fixed once newApp returns (quit: set once before the tasks start).
  std::string dataDir;
  Config cfg;
  std::function<void()> quit;

  std::mutex mu;  // guards every field below
  State state;
  ItemList items;
  int64_t rev = 0;
  bool online = false;
  TimePoint lastSync{};
  std::string lastError;
  std::string progress;
  bool needPair = false;
  TimePoint lastBeat{};
  TimePoint lastBye{};
  int64_t exitCode = 0;
  std::string updateNote;
  bool updateUrgent = false;
  std::string zone;
  std::shared_ptr<const RemoteConfig> remote;  // replaced whole, never changed
  std::chrono::nanoseconds clockOffset{0};     // backend clock minus local clock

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
  // Writes state.json. Caller holds mu.
  void saveStateLocked();
  // Replaces the playlist; raises rev and writes playlist.json when it differs.
  // Caller holds mu.
  void setItemsLocked(ItemList items);
  void kick() { wake.signal(); }
  void kickReport() { reportWake.signal(); }

  // Heartbeat of the page.
  void beat();
  void bye();
  std::pair<TimePoint, TimePoint> beatInfo();

  // Items whose cached file is present and not empty, in order.
  std::vector<Item> existing(const std::vector<Item>& items) const;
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
