// The HTTP clients on libcurl: one exchange per easy handle, driven by a
// multi handle of the calling thread (which keeps that thread's connections
// for reuse) so that the stop token can wake the wait at once.
#include <curl/curl.h>

#include <mutex>

#include "base/strings.h"
#include "platform/http.h"

namespace kp::http::detail {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// curl_global_init has to run before any other libcurl use; call_once makes threads that arrive
// together wait for the first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connection cache of one client on one thread.
struct ThreadMulti {
  // Indexed by the Client value, which must lie within 0 to 2. Separate handles keep one client
  // from reusing the connections of another.
  CURLM* handles[3] = {nullptr, nullptr, nullptr};
  ~ThreadMulti() {
    for (CURLM* m : handles)
      if (m) curl_multi_cleanup(m);
  }
  CURLM* get(Client c) {
    CURLM*& m = handles[static_cast<int>(c)];
    if (!m) m = curl_multi_init();
    return m;
  }
};

// What the callbacks and the loop of performOnce share. The callbacks run inside
// curl_multi_perform or curl_easy_pause on the calling thread, so no lock is needed. The two
// function pointers refer to performOnce's arguments and live only as long as that call.
struct Transfer {
  const std::function<bool(int, std::vector<Header>)>* onHead;
  const std::function<bool(std::string_view)>* onBody;
  int status = 0;
  std::vector<Header> headers;
  bool headDone = false;
  bool headStopped = false;  // onHead asked not to read the body
  bool bodyStopped = false;
  std::optional<SteadyClock::time_point> sentAt;
  ReceivePace pace{0};
  bool paused = false;  // a piece waits for pace.due()
};

// libcurl calls this once per line, with the status line and the closing blank line included. Any
// return value other than len aborts the transfer.
size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->headDone) return len;  // trailers
  // A status line starts a new block, so the headers of an interim reply before it are dropped.
  if (startsWith(line, "HTTP/")) {
    t->headers.clear();
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      // Reads at most three characters after the space: "HTTP/1.1 404 Not Found" gives 404.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i)
        if (line[i] >= '0' && line[i] <= '9') code = code * 10 + (line[i] - '0');
      t->status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (t->status >= 100 && t->status < 200) return len;  // an interim reply
    t->headDone = true;
    if (!(*t->onHead)(t->status, t->headers)) {
      t->headStopped = true;
      // libcurl reports this as a write error; headStopped lets performOnce turn it into success.
      return 0;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))});
  return len;
}

// Without a rate limit each piece goes straight to onBody. With one, a piece that comes too early
// is not counted in the pace, because the same data arrives here again later.
size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (len == 0) return 0;
  if (t->pace.limited()) {
    auto now = SteadyClock::now();
    if (now < t->pace.due()) {
      // libcurl keeps the piece and hands it over again when unpaused.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pace.took(static_cast<int64_t>(len), now);
  }
  if (!(*t->onBody)(std::string_view(data, len))) {
    t->bodyStopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Called once the connection is ready, TLS included, and just before the request goes out. The
// wait for the headers therefore does not count the time spent connecting.
int onRequestReady(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->sentAt = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// 30000 ms gives "30s", while 1500 ms stays "1500ms".
std::string fmtMs(std::chrono::milliseconds d) {
  if (d % 1000ms == 0ms) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// Blocks until the exchange ends, fails or is stopped. A stop by onHead is success, a stop by
// onBody is the bare error kStoppedByHandler, and other errors start with the method and URL.
Status performOnce(const Exchange& ex, std::stop_token stop,
                   const std::function<bool(int, std::vector<Header>)>& onHead,
                   const std::function<bool(std::string_view)>& onBody) {
  globalInit();
  thread_local ThreadMulti multis;
  CURLM* multi = multis.get(ex.client);
  const std::string what = ex.method + " " + ex.url + ": ";
  if (!multi) return Error{what + "cannot start a transfer"};
  CURL* e = curl_easy_init();
  if (!e) return Error{what + "cannot start a transfer"};

  Transfer t;
  t.onHead = &onHead;
  t.onBody = &onBody;
  t.pace = ReceivePace(ex.maxBytesPerSec);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  bool haveAccept = false, haveType = false;
  for (const Header& h : ex.headers) {
    if (equalFoldAscii(h.name, "Accept")) haveAccept = true;
    if (equalFoldAscii(h.name, "Content-Type")) haveType = true;
    std::string line = h.name + ": " + h.value;
    if (h.value.empty()) line = h.name + ";";  // curl's way to send an empty value
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  // Nothing but what the caller asked for: no default Accept or form type,
  // no Expect.
  if (!haveAccept) hdrs = curl_slist_append(hdrs, "Accept:");
  if (!haveType && ex.sendBody) hdrs = curl_slist_append(hdrs, "Content-Type:");
  hdrs = curl_slist_append(hdrs, "Expect:");

  curl_easy_setopt(e, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // perform follows redirects itself, since it has to filter the headers anew for each hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  // An empty string makes libcurl go direct and ignore its own proxy variables, so the choice made
  // for the Exchange stands.
  curl_easy_setopt(e, CURLOPT_PROXY, ex.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onRequestReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  // A rate limit is kept by the write callback, which pauses the transfer
  // until a piece is due: libcurl's own limit (CURLOPT_MAX_RECV_SPEED_LARGE)
  // lets a short body through unthrottled and a long one at about twice the
  // rate. Small reads keep the pace even.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                   static_cast<long>(t.pace.pieceSize(16 * 1024, 256 * 1024)));
  // This limit covers the TLS handshake too. Left unset, libcurl's own default applies.
  if (ex.connectLimit > 0ms) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ex.connectLimit.count()));
  // A cached connection idle for longer than this is not reused.
  if (ex.idleClose > 0s) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(ex.idleClose.count()));
  if (ex.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (ex.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }
  if (ex.sendBody) {
    // The explicit size lets the body contain NUL bytes. libcurl does not copy the data, so
    // ex.body has to stay alive and unchanged for the whole call.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex.body->data());
    // Setting the post fields turns the request into a POST, so another method has to be named
    // again.
    if (ex.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }

  std::string failure;
  curl_multi_add_handle(multi, e);
  {
    // May run on another thread; curl_multi_wakeup is the multi call that allows this. The
    // enclosing scope removes the callback before the handle is used further, and its destructor
    // waits for one still running.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (true) {
      if (t.paused && SteadyClock::now() >= t.pace.due()) {
        // Cleared before the call, because onBodyData may run inside it and pause again; clearing
        // afterwards would lose that pause and stall the transfer.
        t.paused = false;
        curl_easy_pause(e, CURLPAUSE_CONT);  // may hand over the piece at once
      }
      curl_multi_perform(multi, &running);
      // Checked before the stop token and the limits, so an exchange that has just finished is not
      // reported as cancelled or late.
      if (!running) break;
      auto now = SteadyClock::now();
      if (stop.stop_requested()) {
        failure = std::string(kCancelled);
        break;
      }
      if (ex.deadline && now >= *ex.deadline) {
        failure = "time limit exceeded while awaiting the reply";
        if (t.headDone) failure = "time limit exceeded while reading the body";
        break;
      }
      if (ex.headerWait > 0ms && t.sentAt && !t.headDone && now - *t.sentAt >= ex.headerWait) {
        failure = "timeout awaiting response headers (" + fmtMs(ex.headerWait) + ")";
        break;
      }
      auto wait = 1000ms;
      // Rounded up, so the poll does not return a fraction of a millisecond early.
      if (ex.deadline) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*ex.deadline - now));
      // sentAt is set in a callback, so until the head arrives the loop looks at least every 50
      // ms.
      if (ex.headerWait > 0ms && !t.headDone) wait = std::min<std::chrono::milliseconds>(wait, 50ms);
      if (t.paused)
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(t.pace.due() - now));
      // At least 1 ms: a due time already past would give a negative timeout, and zero would spin.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max(wait, 1ms).count()), nullptr);
    }
  }
  CURLcode code = CURLE_OK;
  if (failure.empty()) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
  }
  // The handle leaves the multi before it is cleaned up, and the header list is freed last because
  // the handle refers to it.
  curl_multi_remove_handle(multi, e);
  curl_easy_cleanup(e);
  curl_slist_free_all(hdrs);

  if (!failure.empty()) return Error{what + failure};
  // The stops come before the code check, since libcurl reports both as write errors.
  if (t.headStopped) return Status::success();
  // Sent without the method and URL, as fetch compares the whole message.
  if (t.bodyStopped) return Error{std::string(kStoppedByHandler)};
  if (code != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return Error{what + detail};
  }
  if (!t.headDone) return Error{what + "no reply"};
  return Status::success();
}

}  // namespace kp::http::detail
