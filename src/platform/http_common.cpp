/*
 * Carries a request through its redirects on top of a function that performs one exchange, and
 * holds the shared rules for time limits, URL and header checks, origins, proxy choice and receive
 * pacing. fetch wraps perform with a handler that collects the body. perform checks the headers
 * once, then for each hop checks the URL, builds a fresh Exchange and hands it to
 * detail::performOnce. The head callback of that exchange fills the caller's Response and decides
 * whether the loop goes on. The deadline and the first origin are fixed before the loop, so they
 * hold for the whole chain.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/strings.h"
#include "base/url.h"
#include "platform/http.h"
#include "platform/os.h"

namespace kp::http {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxRedirects = 10;

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Other 3xx codes, such as 300 and 304, are not followed: perform gives them to the caller as the
// final reply.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = toLowerAscii(host);
  return h == "localhost" || h == "::1" || startsWith(h, "127.") || endsWith(h, ".localhost");
}

// A variable that is set but empty counts as unset, so the search goes on to the next name.
std::optional<std::string> envFirst(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto v = os::getEnv(n);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// Whether a no_proxy list names the host (and port).
bool noProxyMatches(std::string_view list, const std::string& host, const std::string& port) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view entry = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    // After the last entry start becomes size + 1, which ends the loop; stopping at size instead
    // would process an empty entry once more.
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    std::string e = toLowerAscii(trimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return true;
    // An entry may name a port: "host:port" (brackets around IPv6 literals).
    std::string ePort;
    // The brackets are dropped because the host is compared without them: "[::1]:8080" becomes
    // "::1" with port "8080".
    if (e[0] == '[') {
      auto close = e.find(']');
      if (close != std::string::npos) {
        if (close + 1 < e.size() && e[close + 1] == ':') ePort = e.substr(close + 2);
        e = e.substr(1, close - 1);
      }
    } else if (std::count(e.begin(), e.end(), ':') == 1) {
      auto colon = e.find(':');
      ePort = e.substr(colon + 1);
      e = e.substr(0, colon);
    }
    if (!ePort.empty() && ePort != port) continue;
    if (e[0] == '.') e = e.substr(1);
    // The added dot keeps the match on a label boundary: "corp.example" covers "b.corp.example"
    // but not "notcorp.example".
    if (host == e || endsWith(host, "." + e)) return true;
  }
  return false;
}

// The characters of an HTTP token (header names).
bool isTokenChar(char ch) {
  // std::isalnum is undefined for negative values, which a plain char above 0x7f can have.
  auto c = static_cast<unsigned char>(ch);
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Fills contentLength from the Content-Length headers: each one a plain
// decimal number (digits only), all of them the same. Anything else marks
// the length as bad; libcurl, for one, reads "1e30" as 1.
void readContentLength(Response& res) {
  std::optional<int64_t> length;
  for (const Header& h : res.headers) {
    if (!equalFoldAscii(h.name, "Content-Length")) continue;
    std::string_view v = trimSpace(h.value);
    int64_t n = -1;
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars alone would accept "-5", and for "12abc" it would report 12 without an error.
    // Overflow shows up in e, and a second header with another number is caught through length.
    bool digitsOnly =
        !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digitsOnly || e != std::errc() || p != v.data() + v.size() || (length && *length != n)) {
      res.badLength = true;
      return;
    }
    length = n;
  }
  if (length) res.contentLength = *length;
}

}  // namespace

// Zero means that this code sets no such limit. Api and Short bound the whole exchange, at 30 s
// and 1.5 s; Download has no total limit, so a long body may take its time. Short also ignores the
// proxy variables. The objects are static, so the reference stays valid.
const ClientLimits& limitsOf(Client c) {
  static const ClientLimits api{30s, 0ms, 0ms, 0s, true};
  static const ClientLimits download{0ms, 30s, 30s, 60s, true};
  static const ClientLimits shortC{1500ms, 0ms, 0ms, 0s, false};
  switch (c) {
    case Client::Api: return api;
    case Client::Download: return download;
    case Client::Short: break;
  }
  return shortC;
}

// Returns the first match, ignoring case. An absent header and an empty one both give an empty
// string.
std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFoldAscii(h.name, name)) return h.value;
  return {};
}

std::string originOf(std::string_view url) {
  auto u = parseUrl(url);
  if (!u || u->host.empty()) return {};
  std::string port = u->port();
  if (port.empty()) port = defaultPort(u->scheme);
  std::string host = toLowerAscii(u->hostname());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return u->scheme + "://" + host + ":" + port;
}

std::string proxyFromEnvironment(std::string_view url) {
  auto u = parseUrl(url);
  if (!u || u->host.empty()) return {};
  std::string host = toLowerAscii(u->hostname());
  // Loopback hosts go direct before any variable is read, whatever the no_proxy list says.
  if (isLoopbackHost(host)) return {};
  std::string port = u->port();
  if (port.empty()) port = defaultPort(u->scheme);
  std::optional<std::string> proxy = u->scheme == "https" ? envFirst({"HTTPS_PROXY", "https_proxy"})
                                                          : envFirst({"HTTP_PROXY", "http_proxy"});
  if (!proxy) return {};
  if (auto np = envFirst({"NO_PROXY", "no_proxy"}); np && noProxyMatches(*np, host, port)) return {};
  std::string p(trimSpace(*proxy));
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}

Result<Url> checkUrl(std::string_view method, const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed) return Error{parsed.error().message};
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Error{std::string(method) + " " + url + ": unsupported protocol scheme \"" +
                 parsed->scheme + "\""};
  if (parsed->host.empty())
    return Error{std::string(method) + " " + url + ": no host in request URL"};
  return parsed;
}

Status checkHeaders(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), isTokenChar))
      return Error{"invalid header name \"" + sanitizeUtf8(h.name) + "\""};
    // Reading the bytes as unsigned lets those of UTF-8 text pass; as negative chars they would
    // fall below 0x20. A CR or LF must not pass, since it would end the header line and start
    // another.
    for (unsigned char c : h.value)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return Error{"invalid value for header \"" + h.name + "\": control character"};
  }
  return Status::success();
}

Status perform(Client c, const Request& req, std::stop_token stop, Response* res,
               const Handlers& handlers) {
  const ClientLimits& lim = limitsOf(c);
  *res = Response{};
  if (Status hs = checkHeaders(req.headers); !hs) return hs;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One deadline for all hops: with a 30 s limit, a first hop of 20 s leaves 10 s for the rest.
  // headerWait, in contrast, starts anew with each exchange.
  if (lim.total > 0ms) deadline = std::chrono::steady_clock::now() + lim.total;

  const std::string firstOrigin = originOf(req.url);
  std::string method = req.method;
  std::string url = req.url;
  bool dropBody = false;
  for (int hop = 0;; ++hop) {
    auto parsed = checkUrl(method, url);
    if (!parsed) {
      // Past the first hop the URL came from a Location header, so the caller is told that the
      // redirect was at fault.
      res->badRedirect = hop > 0;
      return parsed.error();
    }

    detail::Exchange ex;
    ex.client = c;
    ex.method = method;
    ex.url = url;
    // Compared with the first origin, not the previous one: a chain that leaves and comes back
    // sends the originOnly headers again on its return.
    bool sameOrigin = originOf(url) == firstOrigin;
    for (const Header& h : req.headers) {
      if (h.originOnly && !sameOrigin) continue;
      if (dropBody && (equalFoldAscii(h.name, "Content-Type") || equalFoldAscii(h.name, "Content-Length")))
        continue;
      ex.headers.push_back(h);
    }
    ex.body = &req.body;
    // A POST without a body still counts as sending one, of length zero.
    ex.sendBody = !dropBody && (method == "POST" || !req.body.empty());
    if (lim.proxyFromEnvironment) ex.proxy = proxyFromEnvironment(url);
    ex.deadline = deadline;
    ex.connectLimit = lim.connect;
    ex.headerWait = req.headerWait > 0ms ? req.headerWait : lim.headerWait;
    ex.idleClose = lim.idleClose;
    ex.maxBytesPerSec = req.maxBytesPerSec;

    std::string location;
    bool redirected = false;
    // Runs inside performOnce. Returning false ends the exchange without an error, so redirected
    // is what tells a redirect from a caller's handler that stopped at the head.
    auto onHead = [&](int status, std::vector<Header> headers) {
      res->status = status;
      res->headers = std::move(headers);
      res->url = url;
      res->contentLength = -1;
      // With a Transfer-Encoding the Content-Length does not describe the body, so contentLength
      // stays at -1.
      if (res->header("Transfer-Encoding").empty()) readContentLength(*res);
      if (isRedirect(status) && !res->header("Location").empty()) {
        location = res->header("Location");
        redirected = true;
        return false;  // the body of a redirect is not read
      }
      return handlers.onHead ? handlers.onHead(*res) : true;
    };
    auto onBody = [&](std::string_view piece) { return handlers.onBody ? handlers.onBody(piece) : true; };
    Status st = detail::performOnce(ex, stop, onHead, onBody);
    if (!st) return st;
    if (!redirected) return Status::success();

    // Hops count from 0, so ten redirects are followed and the eleventh ends in this error.
    if (hop + 1 > kMaxRedirects)
      return Error{method + " " + url + ": stopped after " + std::to_string(kMaxRedirects) + " redirects"};
    auto loc = parseUrl(location);
    if (!loc) {
      res->badRedirect = true;
      return Error{method + " " + url + ": bad redirect location: " + loc.error().message};
    }
    std::string next = resolveReference(*parsed, *loc).toString();
    // Saved here because the response is cleared before the next hop; if that hop fails early, the
    // caller does not see the status of the redirect.
    int status = res->status;
    // 301, 302 and 303 turn a POST into a GET without a body; 307 and 308
    // repeat the request as it was.
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      dropBody = true;
    }
    url = next;
    *res = Response{};
  }
}

namespace detail {

// The time at which taken_ bytes are due at the wanted rate: 500 bytes at 1000 bytes per second
// give start + 0.5 s. Before the first piece, or without a rate, it is the clock's epoch, so
// nothing waits.
ReceivePace::TimePoint ReceivePace::due() const {
  if (!start_ || rate_ <= 0) return TimePoint{};
  return *start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(taken_) /
                                                     static_cast<double>(rate_)));
}

void ReceivePace::took(int64_t n, TimePoint now) {
  if (!start_) start_ = now;
  taken_ += n;
}

// About an eighth of a second's worth of data: at 1048576 bytes per second that is 131072, then
// held within the bounds.
int64_t ReceivePace::pieceSize(int64_t minimum, int64_t maximum) const {
  if (rate_ <= 0) return maximum;
  return std::clamp<int64_t>(rate_ / 8, minimum, maximum);
}

}  // namespace detail

Status fetch(Client c, const Request& req, std::stop_token stop, Response* res, std::string* body,
             size_t maxBody) {
  if (body) body->clear();
  Handlers h;
  bool full = false;
  h.onBody = [&](std::string_view piece) {
    if (!body) return false;
    size_t room = maxBody - body->size();
    body->append(piece.substr(0, room));
    full = body->size() >= maxBody;
    return !full;
  };
  Status st = perform(c, req, stop, res, h);
  // Stopping at the limit, or at the first piece when no body is wanted, comes back from perform
  // as an error with exactly this message. It is what fetch asked for, so it counts as success.
  if (!st && (full || !body) && st.message() == kStoppedByHandler) return Status::success();
  return st;
}

}  // namespace kp::http
