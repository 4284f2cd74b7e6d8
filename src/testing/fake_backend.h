// A small backend for tests and demonstrations: a real HTTP server on
// 127.0.0.1 (the system chooses the port) that speaks the player's backend
// protocol (pairing, playlists, media with byte ranges, device reports),
// records every request, and can misbehave on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kp::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent (origin form, or absolute form through a proxy)
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name (case-insensitive); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Faults.
  bool dropConnection = false;    // close the connection without a reply
  bool noContentLength = false;    // the body ends with the connection
  int64_t declaredLength = -1;     // Content-Length other than the body's size
  int64_t cutAfter = -1;           // close the connection after this many body bytes
  int64_t stallAt = -1;            // stop sending after this many body bytes ...
  std::chrono::milliseconds stallFor{0};  // ... for this long (until stop() at most)
  std::chrono::milliseconds delayHead{0};  // wait before the status line
  std::chrono::milliseconds pace{0};       // wait before each write of the body (a slow server)
  bool endless = false;                    // the body again and again until the client goes away
  size_t chunk = 64 * 1024;        // body write size

  static Reply json(std::string body, int status = 200);
  static Reply text(int status, std::string body);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Form body "a=1&b=2" into pairs (percent and '+' decoded; a later name wins).
std::map<std::string, std::string> parseForm(std::string_view body);

// A byte-range answer for a stored file: 206 for "Range: bytes=N-" with N
// below the size, 416 beyond it, 200 without a range.
Reply serveBytes(const std::string& data, const RecordedRequest& req);

// The status line and headers a reply goes out with. Every connection carries
// one request, so each reply closes it.
std::string replyHead(const Reply& r);

class FakeBackend {
 public:
  // port 0: the system chooses one. Always 127.0.0.1 only.
  explicit FakeBackend(uint16_t port = 0);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  // Closes the listener and every connection; later requests find nobody.
  void stop();

  // ---- the protocol's state ----
  // The operator enters a code: its registration and status replies carry
  // the location code and token from now on.
  void claim(const std::string& pairingCode, const std::string& locationCode, const std::string& token);
  // The playlist reply (JSON text) for a location, served to its token.
  void setPlaylist(const std::string& locationCode, std::string json);
  // A file served at path with byte ranges.
  void putFile(const std::string& path, std::string data);
  // Pairing codes registered so far (with their device ids), in order.
  std::vector<std::pair<std::string, std::string>> registrations();
  // Bodies of the device reports received.
  std::vector<std::string> reports();
  struct Claim {
    std::string code, location, token;
  };
  std::vector<Claim> claims();
  // True when token was handed out for some claimed code.
  bool knowsToken(const std::string& token);
  // Asked for a playlist reply in place of setPlaylist's texts when set
  // (called without the backend's lock held).
  void setPlaylistSource(std::function<std::string(const std::string& location)> source);
  // Told about every request after its reply has been chosen (on the
  // connection's thread, without the backend's lock held).
  void setObserver(std::function<void(const RecordedRequest&, const Reply&)> observer);
  // Off: requests and report bodies are no longer kept (long runs).
  void setRecording(bool on);

  // ---- overrides and faults ----
  // A handler for method and exact path (or target), asked before the
  // protocol; returning nullopt falls through to it. times < 0: always.
  void on(const std::string& method, const std::string& path,
          std::function<std::optional<Reply>(const RecordedRequest&)> h);
  // The same for every path that begins with prefix.
  void onPrefix(const std::string& method, const std::string& prefix,
                std::function<std::optional<Reply>(const RecordedRequest&)> h);
  void clearHandlers();

  // Every request received, in order.
  std::vector<RecordedRequest> requests();
  std::vector<RecordedRequest> requestsTo(const std::string& pathPrefix);
  void clearRequests();

 private:
  struct Route {
    std::string method, path;
    bool prefix = false;
    std::function<std::optional<Reply>(const RecordedRequest&)> fn;
  };
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void acceptLoop();
  void reapConnectionsLocked();
  void serveConnection(std::shared_ptr<void> sock);
  Reply answer(const RecordedRequest& req);
  bool sleepUnlessStopped(std::chrono::milliseconds d);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable stopCv_;
  std::map<std::string, std::pair<std::string, std::string>> claims_;  // code -> location, token
  std::map<std::string, std::string> playlists_;                      // location -> json
  std::map<std::string, std::string> files_;                          // path -> data
  std::vector<std::pair<std::string, std::string>> registrations_;
  std::vector<std::string> reports_;
  std::vector<RecordedRequest> requests_;
  std::vector<Route> handlers_;
  std::function<std::string(const std::string&)> playlistSource_;
  std::function<void(const RecordedRequest&, const Reply&)> observer_;
  bool recording_ = true;
  std::thread acceptor_;
  std::vector<Connection> connections_;
};

}  // namespace kp::testing
