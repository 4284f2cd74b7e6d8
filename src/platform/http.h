// HTTP exchanges of the player: the backend API, downloads of videos and
// updates, and the short local probes between the player's own processes.
//
// Three clients with fixed settings, each shared by every thread for the life
// of the process. One implementation per system: http_posix.cpp (libcurl),
// http_win.cpp (WinHTTP); redirects, proxies and the limits common to both
// live in http_common.cpp.
//
// Every client: redirects are followed (at most 10, only to http and https);
// headers marked originOnly are sent only while the exchange stays on the
// origin (scheme, host, port) of the first request; no cookies are kept; TLS
// is verified the system's default way. Cancelling the stop token ends an
// exchange in flight at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"

namespace kp::http {

enum class Client {
  // The backend API: 30 s for the whole exchange.
  Api,
  // Downloads: no total limit; 30 s to connect (TCP and TLS handshake), 30 s
  // for the reply's status line and headers once the request is written; idle
  // kept-alive connections are not used again after 60 s.
  Download,
  // Probes of a player on this computer: 1.5 s for the whole exchange.
  Short,
};

// The fixed settings of a client (zero: no limit).
struct ClientLimits {
  std::chrono::milliseconds total{0};
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds headerWait{0};
  std::chrono::seconds idleClose{0};
  bool proxyFromEnvironment = false;
};
const ClientLimits& limitsOf(Client c);

struct Header {
  std::string name;
  std::string value;
  // Sent only while the exchange stays on the first request's origin (a
  // credential must not follow a redirect to another host).
  bool originOnly = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // written in this order
  std::string body;             // sent for POST (and any method when not empty)
  // Overrides the client's wait for the reply headers (zero: the client's).
  std::chrono::milliseconds headerWait{0};
  // The body is received at this many bytes per second at most, averaged
  // over the exchange (0: as fast as it comes).
  int64_t maxBytesPerSec = 0;
};

struct Response {
  int status = 0;               // 0: no reply
  std::vector<Header> headers;  // of the final reply, as received
  int64_t contentLength = -1;   // -1: not stated
  // A Content-Length that is not one plain decimal number (or several that
  // disagree): where the body ends is unknown, whatever the client made of it.
  bool badLength = false;
  // perform failed because a redirect led to a URL that cannot be asked.
  bool badRedirect = false;
  std::string url;              // the URL that answered, after redirects

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

struct Handlers {
  // The final reply's status and headers. Returning false ends the exchange
  // there: the body is not read and perform succeeds.
  std::function<bool(const Response&)> onHead;
  // One piece of the body. Returning false ends the exchange; perform then
  // fails with kStoppedByHandler.
  std::function<bool(std::string_view)> onBody;
};

// The URL of a request, parsed, when it can be asked at all: it parses, its
// scheme is http or https and it names a host. The error says why not.
Result<Url> checkUrl(std::string_view method, const std::string& url);

// Whether headers can be written as they are: each name is an HTTP token and
// no value holds a control character other than tab (a line break in a value
// would start a header of its own).
Status checkHeaders(const std::vector<Header>& headers);

// The error message perform returns when onBody asked to stop.
inline constexpr std::string_view kStoppedByHandler = "transfer stopped by the reader";
// The message of an exchange ended by the stop token.
inline constexpr std::string_view kCancelled = "operation cancelled";

// Runs one exchange (following redirects). *res gets the final reply's head
// as soon as it arrives (status 0 when none came); the body goes to the
// handlers. Fails without sending anything when checkUrl or checkHeaders
// refuse the request (the URL of every redirect included); fails on a
// connection or TLS failure, a time limit, the stop token, or a reader that
// stopped.
Status perform(Client c, const Request& req, std::stop_token stop, Response* res,
               const Handlers& handlers = {});

// perform that keeps at most maxBody bytes of the body in *body (the rest is
// not read; body may be null to read nothing).
Status fetch(Client c, const Request& req, std::stop_token stop, Response* res, std::string* body,
             size_t maxBody);

// The proxy for a URL from https_proxy / http_proxy / no_proxy (upper-case
// names first), as "http://host:port"; "" for a direct connection. Loopback
// hosts never go through a proxy.
std::string proxyFromEnvironment(std::string_view url);

// The origin of a URL: "scheme://host:port" with the default port written
// out; "" when it does not parse.
std::string originOf(std::string_view url);

namespace detail {

// One exchange without redirects, implemented per system. The deadline
// (if any) covers the whole exchange; headerWait (if not zero) the time
// from writing the request to the end of the reply headers.
struct Exchange {
  Client client;
  std::string method;
  std::string url;  // http or https, parsed before
  std::vector<Header> headers;
  const std::string* body = nullptr;
  bool sendBody = false;
  std::string proxy;  // "" direct
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds connectLimit{0};
  std::chrono::milliseconds headerWait{0};
  std::chrono::seconds idleClose{0};
  int64_t maxBytesPerSec = 0;  // 0: no limit
};

// The pace of a body received at a limited rate, for the reader of each
// system: a piece may be taken once the bytes taken before it are due at the
// rate, counted from the first piece. The system's buffers hold back the
// rest, which throttles the sender.
class ReceivePace {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit ReceivePace(int64_t bytesPerSec) : rate_(bytesPerSec) {}
  bool limited() const { return rate_ > 0; }
  // When the next piece may be taken (at or before now: at once).
  TimePoint due() const;
  void took(int64_t n, TimePoint now);
  // A read size that keeps the pace even: about an eighth of a second's
  // worth, within [minimum, maximum].
  int64_t pieceSize(int64_t minimum, int64_t maximum) const;

 private:
  int64_t rate_;
  int64_t taken_ = 0;
  std::optional<TimePoint> start_;
};

// Calls onHead once with the head (status and headers; contentLength and url
// are filled by the caller), then onBody. Returns the failure, if any.
Status performOnce(const Exchange& ex, std::stop_token stop,
                   const std::function<bool(int status, std::vector<Header>)>& onHead,
                   const std::function<bool(std::string_view)>& onBody);

}  // namespace detail

}  // namespace kp::http
