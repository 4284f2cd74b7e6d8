// Pairing, the sync loop and the playlist: keeps the player bound to its
// point, its settings and time zone current, and its video cache filled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.h"
#include "backend/download.h"
#include "backend/timings.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/files.h"

namespace kp {

struct App;

// The backend's reply to both pairing requests.
struct PairingStatus {
  std::string status;
  std::string locationCode;
  std::string deviceToken;
};

// One video of the playlist reply.
struct PlaylistVideo {
  int64_t id = 0;
  std::string filename;
  std::string label;
  std::string fileHash;
  int64_t orderIndex = 0;
  std::string timeStart;
  std::string timeEnd;
  std::string url;
};

// The playlist reply. A reply without a videos list (missing or null) is
// refused as undecodable: an empty object must not empty the cache; so is one
// with more than kMaxPlaylistItems videos.
struct PlaylistResponse {
  std::string locationCode;
  std::string generatedAt;
  std::optional<std::vector<PlaylistVideo>> videos;
  std::string timezone;
  int64_t serverTimeMs = 0;
  json::RawText config;  // raw settings, handed on unparsed
};

// When the last accepted registration was made (nullopt: never).
using RegistrationTime = std::optional<std::chrono::steady_clock::time_point>;

// One step of pairing: registers the code or asks whether it was claimed,
// and binds the player when the backend hands out a token.
void pairStep(std::stop_token stop, App& app, RegistrationTime& registered,
              const BackendTimings& timings);

struct SyncOutcome {
  bool succeeded = false;
  bool rejected = false;
};

// What the sync loop asks of the system beyond the App, and its waits.
// production() is the real thing; tests put in scripted ones.
struct SyncEnv {
  std::function<TimePoint()> now;  // the computer's clock
  // The data disk; empty: the real one.
  std::function<Result<os::DiskSpace>(const std::string& folder)> diskSpace;
  BackendTimings timings;

  static SyncEnv production();
};

// What the sync loop keeps from one pass to the next.
struct SyncMemory {
  DigestMemory digests;
  // Videos refused for want of room, by cache name, with the size of the
  // whole file (0: not known). Such a video is asked for again only once
  // that much is free beyond the reserve.
  std::map<std::string, int64_t> noRoom;
  // The holds in force, so that each is logged once when it begins and once
  // when it ends.
  bool roomShort = false;
  bool windowWait = false;
  std::string windowNote;  // the progress text the wait put up
};

// One sync pass for a bound player.
SyncOutcome syncOnce(std::stop_token stop, App& app, SyncMemory& memory, const SyncEnv& env);

// The sync loop; returns when the token trips.
void syncLoop(std::stop_token stop, App& app, const SyncEnv& env);

}  // namespace kp

template <>
struct kp::json::Fields<kp::PairingStatus> {
  static constexpr auto list = std::make_tuple(field("status", &PairingStatus::status),
                                               field("location_code", &PairingStatus::locationCode),
                                               field("device_token", &PairingStatus::deviceToken));
};

template <>
struct kp::json::Fields<kp::PlaylistVideo> {
  static constexpr auto list = std::make_tuple(
      field("id", &PlaylistVideo::id), field("filename", &PlaylistVideo::filename),
      field("label", &PlaylistVideo::label), field("file_hash", &PlaylistVideo::fileHash),
      field("order_index", &PlaylistVideo::orderIndex), field("time_start", &PlaylistVideo::timeStart),
      field("time_end", &PlaylistVideo::timeEnd), field("url", &PlaylistVideo::url));
};

// A list longer than a playlist may be is refused before it is parsed.
template <>
struct kp::json::LimitsFor<kp::PlaylistResponse> {
  static constexpr Limits value{64, kp::kMaxPlaylistItems, 32 * kp::kMaxPlaylistItems};
};

template <>
struct kp::json::Fields<kp::PlaylistResponse> {
  static constexpr auto list = std::make_tuple(
      field("location_code", &PlaylistResponse::locationCode),
      field("generated_at", &PlaylistResponse::generatedAt), field("videos", &PlaylistResponse::videos),
      field("timezone", &PlaylistResponse::timezone), field("server_time_ms", &PlaylistResponse::serverTimeMs),
      field("config", &PlaylistResponse::config));
};
