// The HTTP clients on WinHTTP in asynchronous mode: each step of an exchange
// completes through the status callback, and the calling thread waits for it
// together with the stop token and the time limits. Closing the request
// handle ends a step in flight; the state that WinHTTP may still touch is
// kept alive until the handle reports that it is closing.
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/strings.h"
#include "base/url.h"
#include "platform/http.h"
#include "platform/wide_win.h"

namespace kp::http::detail {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr DWORD kReadSize = 256 * 1024;

enum class Ev { None, Sent, Headers, Available, Read, Failed };

struct Ctx {
  std::mutex mu;
  std::condition_variable_any cv;
  Ev ev = Ev::None;
  std::optional<SteadyClock::time_point> sentAt;  // the request was written
  DWORD bytes = 0;
  DWORD error = 0;
  std::string body;       // the request body, alive while WinHTTP sends it
  std::vector<char> buf;  // the read buffer, alive while WinHTTP fills it
};

using Holder = std::shared_ptr<Ctx>;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD len) {
  auto* holder = reinterpret_cast<Holder*>(context);
  if (!holder) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;
    return;
  }
  Ctx& c = **holder;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        if (!c.sentAt) c.sentAt = SteadyClock::now();
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        c.ev = Ev::Sent;
        if (!c.sentAt) c.sentAt = SteadyClock::now();
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: c.ev = Ev::Headers; break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        c.ev = Ev::Available;
        c.bytes = info ? *static_cast<DWORD*>(info) : 0;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        c.ev = Ev::Read;
        c.bytes = len;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        c.ev = Ev::Failed;
        c.error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      default: return;
    }
  }
  c.cv.notify_all();
}

std::string errorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "connection refused or unreachable";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return std::string(kCancelled);
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS certificate or handshake failure";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS secure channel error";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid server response";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported protocol scheme";
    default: break;
  }
  return "WinHTTP error " + std::to_string(code);
}

// The sessions of one client and proxy. An idle session older than the
// client's idle limit is closed with its kept-alive connections before the
// next exchange.
struct Pool {
  std::wstring proxy;  // "host:port", empty for direct connections
  std::mutex mu;
  HINTERNET session = nullptr;
  int active = 0;
  SteadyClock::time_point lastEnd{};

  HINTERNET acquire(std::chrono::seconds idleClose) {
    std::lock_guard<std::mutex> lk(mu);
    if (session && active == 0 && idleClose > 0s && SteadyClock::now() - lastEnd >= idleClose) {
      WinHttpCloseHandle(session);
      session = nullptr;
    }
    if (!session && proxy.empty())
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    else if (!session)
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), L"<local>",
                            WINHTTP_FLAG_ASYNC);
    if (session) ++active;
    return session;
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    --active;
    lastEnd = SteadyClock::now();
  }
};

Pool& poolOf(Client c, const std::wstring& proxy) {
  static std::mutex mu;
  static std::map<std::pair<int, std::wstring>, std::unique_ptr<Pool>> pools;
  std::lock_guard<std::mutex> lk(mu);
  auto& p = pools[{static_cast<int>(c), proxy}];
  if (!p) {
    p = std::make_unique<Pool>();
    p->proxy = proxy;
  }
  return *p;
}

// Owns the connect and request handles of one exchange.
struct Handles {
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  void close() {
    if (request) WinHttpCloseHandle(request);
    if (connect) WinHttpCloseHandle(connect);
    request = connect = nullptr;
  }
  ~Handles() { close(); }
};

}  // namespace

Status performOnce(const Exchange& ex, std::stop_token stop,
                   const std::function<bool(int, std::vector<Header>)>& onHead,
                   const std::function<bool(std::string_view)>& onBody) {
  const std::string what = ex.method + " " + ex.url + ": ";
  auto u = parseUrl(ex.url);
  if (!u) return Error{u.error().message};
  bool secure = u->scheme == "https";
  INTERNET_PORT port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!u->port().empty()) port = static_cast<INTERNET_PORT>(std::stoi(u->port()));
  std::string object = u->rawPath.empty() ? "/" : u->rawPath;
  if (!u->rawQuery.empty() || u->forceQuery) object += "?" + u->rawQuery;

  std::wstring proxyName;
  if (!ex.proxy.empty()) {
    auto pu = parseUrl(ex.proxy);
    proxyName = os::widen(pu ? pu->host : ex.proxy);
  }
  Pool& pool = poolOf(ex.client, proxyName);
  HINTERNET session = pool.acquire(ex.idleClose);
  if (!session) return Error{what + errorText(GetLastError())};
  struct Release {
    Pool& p;
    ~Release() { p.release(); }
  } release{pool};

  Handles hs;
  auto fail = [&](DWORD code) { return Error{what + errorText(code)}; };
  hs.connect = WinHttpConnect(session, os::widen(u->hostname()).c_str(), port, 0);
  if (!hs.connect) return fail(GetLastError());
  hs.request = WinHttpOpenRequest(hs.connect, os::widen(ex.method).c_str(), os::widen(object).c_str(),
                                  nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                                      (secure ? WINHTTP_FLAG_SECURE : 0));
  if (!hs.request) return fail(GetLastError());
  HINTERNET h = hs.request;

  auto ctx = std::make_shared<Ctx>();
  if (ex.sendBody) ctx->body = *ex.body;
  ctx->buf.resize(kReadSize);
  auto* holder = new Holder(ctx);
  DWORD_PTR ctxValue = reinterpret_cast<DWORD_PTR>(holder);
  if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &ctxValue, sizeof(ctxValue))) {
    delete holder;
    return fail(GetLastError());
  }
  if (WinHttpSetStatusCallback(h, onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                   WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return fail(GetLastError());

  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
  int connectMs = ex.connectLimit > 0ms ? static_cast<int>(ex.connectLimit.count()) : 0;
  int sendMs = ex.connectLimit > 0ms ? static_cast<int>(ex.connectLimit.count()) : 0;
  // Reads have no limit of their own: the caller's deadline, the header wait
  // and the stop token bound them.
  WinHttpSetTimeouts(h, 0, connectMs, sendMs, 0);
  std::string headerText;
  for (const Header& hd : ex.headers) headerText += hd.name + ": " + hd.value + "\r\n";
  if (!headerText.empty()) {
    std::wstring w = os::widen(headerText);
    if (!WinHttpAddRequestHeaders(h, w.c_str(), static_cast<DWORD>(w.size()), WINHTTP_ADDREQ_FLAG_ADD))
      return fail(GetLastError());
  }

  // Waits for the step started last; false with *err set on a failure, the
  // stop token or the deadline (the request handle is then closed).
  std::string err;
  // The wait for the reply headers counts from the moment the request was
  // written, which WinHTTP reports while the send step is still running.
  bool awaitingHead = false;
  auto deadlineNow = [&](std::optional<SteadyClock::time_point> until) {
    if (awaitingHead && ex.headerWait > 0ms && ctx->sentAt) {
      auto w = *ctx->sentAt + ex.headerWait;
      if (!until || w < *until) until = w;
    }
    return until;
  };
  auto await = [&](Ev want, std::optional<SteadyClock::time_point> until, const char* timeoutText) {
    std::unique_lock<std::mutex> lk(ctx->mu);
    auto ready = [&] { return ctx->ev != Ev::None; };
    bool got = false;
    while (true) {
      auto d = deadlineNow(until);
      // Re-check now and then: the header clock may start during the wait.
      auto step = SteadyClock::now() + 50ms;
      if (ctx->cv.wait_until(lk, stop, d && *d < step ? *d : step, ready)) {
        got = true;
        break;
      }
      if (stop.stop_requested() || (d && SteadyClock::now() >= *d)) break;
    }
    if (!got) {
      err = stop.stop_requested() ? std::string(kCancelled) : std::string(timeoutText);
      lk.unlock();
      hs.close();
      return false;
    }
    Ev ev = ctx->ev;
    ctx->ev = Ev::None;
    if (ev == Ev::Failed) {
      err = errorText(ctx->error);
      return false;
    }
    return ev == want;
  };
  auto start = [&]() {
    std::lock_guard<std::mutex> lk(ctx->mu);
    ctx->ev = Ev::None;
  };

  DWORD bodyLen = static_cast<DWORD>(ctx->body.size());
  awaitingHead = true;
  start();
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, bodyLen ? ctx->body.data() : nullptr,
                          bodyLen, bodyLen, ctxValue))
    return fail(GetLastError());
  std::string headTimeout = "timeout awaiting response headers";
  // Connecting, the TLS handshake and writing the request have the connect
  // limit: the receive timeout stays off for bodies, so without it a server
  // that stalls the handshake would hold the exchange for good.
  std::optional<SteadyClock::time_point> sendUntil = ex.deadline;
  if (ex.connectLimit > 0ms) {
    auto c = SteadyClock::now() + ex.connectLimit;
    if (!sendUntil || c < *sendUntil) sendUntil = c;
  }
  if (!await(Ev::Sent, sendUntil, "timeout while connecting")) {
    std::lock_guard<std::mutex> lk(ctx->mu);
    if (err == "timeout while connecting" && ctx->sentAt) err = headTimeout;
    return Error{what + err};
  }
  start();
  if (!WinHttpReceiveResponse(h, nullptr)) return fail(GetLastError());
  if (!await(Ev::Headers, ex.deadline, headTimeout.c_str())) return Error{what + err};
  awaitingHead = false;

  DWORD status = 0, size = sizeof(status);
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(GetLastError());
  std::vector<Header> headers;
  DWORD rawLen = 0;
  WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &rawLen,
                      WINHTTP_NO_HEADER_INDEX);
  if (rawLen > 0) {
    std::wstring raw(rawLen / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &rawLen,
                            WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(rawLen / sizeof(wchar_t));
      std::string text = os::narrow(raw);
      size_t pos = text.find("\r\n");  // skip the status line
      while (pos != std::string::npos && pos + 2 < text.size()) {
        size_t next = text.find("\r\n", pos + 2);
        std::string_view line(text.data() + pos + 2, (next == std::string::npos ? text.size() : next) - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
          headers.push_back({std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))});
        pos = next;
      }
    }
  }
  if (!onHead(static_cast<int>(status), std::move(headers))) return Status::success();

  // Ask what has arrived, then read that much: a read of a whole buffer
  // may otherwise wait until the buffer is full.
  //
  // WinHTTP has no receive rate of its own: with a limit, reads are small
  // and the reader waits before each until it is due; the unread data stays
  // in the socket's buffer, which throttles the sender.
  ReceivePace pace(ex.maxBytesPerSec);
  const auto readSize = static_cast<DWORD>(pace.pieceSize(1024, kReadSize));
  std::mutex paceMu;
  std::condition_variable_any paceCv;
  while (true) {
    if (pace.limited()) {
      auto due = pace.due();
      if (ex.deadline && *ex.deadline < due) due = *ex.deadline;
      std::unique_lock<std::mutex> lk(paceMu);
      paceCv.wait_until(lk, stop, due, [] { return false; });
      if (stop.stop_requested()) return Error{what + std::string(kCancelled)};
    }
    start();
    if (!WinHttpQueryDataAvailable(h, nullptr)) return fail(GetLastError());
    if (!await(Ev::Available, ex.deadline, "time limit exceeded while reading the body")) return Error{what + err};
    DWORD avail = ctx->bytes;
    if (avail == 0) break;
    start();
    if (!WinHttpReadData(h, ctx->buf.data(), avail < readSize ? avail : readSize, nullptr))
      return fail(GetLastError());
    if (!await(Ev::Read, ex.deadline, "time limit exceeded while reading the body")) return Error{what + err};
    DWORD n = ctx->bytes;
    if (n == 0) break;
    pace.took(n, SteadyClock::now());
    if (!onBody(std::string_view(ctx->buf.data(), n))) return Error{std::string(kStoppedByHandler)};
  }
  return Status::success();
}

}  // namespace kp::http::detail
