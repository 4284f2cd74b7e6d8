// The demo backend: a development and demonstration tool, not a product
// backend. It serves the player's backend protocol (pairing, playlist with
// settings, media with byte ranges, device reports, releases) from a folder,
// and an operator page on a second port. Both listen on 127.0.0.1 only.
//
// The folder:
//   settings.json   the point: location code, time zone, settings, playlist
//   videos/         the clips; a new file joins the playlist at its end
//   releases/       served under /player/ (e.g. releases/linux/version.json)
//   state.json      the backend's own records: codes, claims, last reports
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/fake_backend.h"

namespace kp::devbackend {

using Json = nlohmann::ordered_json;

struct Options {
  std::string dir;
  uint16_t apiPort = 0;       // 0: the system chooses
  uint16_t operatorPort = 0;  // 0: the system chooses
  std::string location = "DEMO-1";
  bool autoClaim = false;
  bool quiet = false;
  // When set, every protocol request is appended to this file as one line:
  // "<unix ms> <method> <path> <status> <request bytes> <reply bytes>", the
  // path without its query, the byte counts as on the wire (head and body)
  // save for TCP and IP framing.
  std::string requestLog;
};

// One video of the playlist as the operator keeps it in settings.json.
struct Video {
  std::string file;
  int64_t id = 0;
  std::string label;
  int orderIndex = 0;
  std::string timeStart, timeEnd;
  bool enabled = true;
};

struct Settings {
  std::string location;
  std::string timezone;
  Json config = Json::object();  // the point's settings as the player reads them
  std::vector<Video> videos;
};

struct Registration {
  std::string code, deviceId;
  int64_t firstSeenMs = 0, lastSeenMs = 0;
};

struct Device {
  std::string code, deviceId, token;
  int64_t claimedMs = 0;
  int64_t reportMs = 0;
  Json report;  // the last report's body, null before the first
};

class DevBackend {
 public:
  static Result<std::unique_ptr<DevBackend>> start(const Options& opts);
  ~DevBackend();

  uint16_t apiPort() const { return api_->port(); }
  uint16_t operatorPort() const { return op_->port(); }
  std::string apiURL() const { return api_->url(); }
  std::string operatorURL() const { return op_->url(); }
  void stop();

  // Operator actions (also reachable through the operator page).
  Status claim(const std::string& code);
  // Replaces the point's settings; the time zone goes into config.zone and
  // the playlist's timezone alike. Bad values change nothing.
  Status putConfig(const Json& config);
  Status putPlaylist(const std::map<std::string, std::string>& form);

  // The operator's view as JSON (no tokens).
  Json view();
  Settings settings();
  std::string playlistReply(const std::string& location);

 private:
  explicit DevBackend(const Options& opts);
  void logLine(const std::string& line);
  Status loadState();
  void saveStateLocked();
  // Reads settings.json and the videos folder; new clips get ids. Keeps the
  // last good settings when the file is malformed (settingsError_ says why).
  Settings refreshSettingsLocked();
  Status saveSettingsLocked(const Settings& s);
  std::string fileHashLocked(const std::string& name);
  testing::Reply operatorRequest(const testing::RecordedRequest& req);
  void recordTraffic(const testing::RecordedRequest& req, const testing::Reply& r);
  std::string claimLocked(const std::string& code, std::string* err);

  Options opts_;
  std::unique_ptr<testing::FakeBackend> api_;
  std::unique_ptr<testing::FakeBackend> op_;
  std::mutex mu_;
  Settings settings_;
  bool haveSettings_ = false;
  std::string settingsError_;
  std::vector<Registration> registrations_;
  std::vector<Device> devices_;
  struct HashEntry {
    int64_t size = -1;
    int64_t mtime = 0;
    std::string sha256;
  };
  std::map<std::string, HashEntry> hashes_;
  struct Traffic {
    int64_t requests = 0;
    int64_t bytes = 0;
  };
  std::map<std::string, Traffic> traffic_;  // by endpoint
  int64_t startedMs_ = 0;
  std::FILE* requestLog_ = nullptr;  // under mu_
};

// Operator page helpers (operator_page.cpp).
std::string renderPage(const Json& view, const std::string& notice);
std::string htmlEscape(const std::string& s);
// "09:00-21:00; 20:00-02:00" into [[540,1260],[1200,1560]]; an end not after
// the start runs past midnight. nullopt with *err on a malformed text.
std::optional<Json> parseDayHours(const std::string& text, std::string* err);
std::string formatDayHours(const Json& day);
// "HH:MM" (00:00 to 24:00) into minutes; -1 when malformed.
int parseHM(const std::string& text);

}  // namespace kp::devbackend
