/*
 * Drives the loopback server over real sockets and checks replies, the App's state and the
 * captured log together. For a fixture test, a temporary data folder, an App and a listener on a
 * system-picked port are set up, and serving runs on its own thread until the listener is closed
 * and that thread joined. Requests go out as raw HTTP text through a small blocking client, so
 * malformed, partial and stalled input can be sent byte for byte. The App is shared with the
 * server's threads, so tests change its state under app.mu. The last tests call the listener,
 * name, date and monitor helpers directly, without the fixture.
 */
#include "localserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "app/app.h"
#include "app/globals.h"
#include "base/json.h"
#include "localserver/media.h"
#include "localserver/state.h"
#include "platform/log.h"
#include "remote/monitors.h"
#include "remote/remote_config.h"
#include "testing/testutil.h"
#include "testing/log_capture.h"

namespace kp {
// Declared here in kp, outside the unnamed namespace: inside it the name would be a different,
// undefined object and the link would fail.
extern const std::string_view kp_embedded_page;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testing::TempDir;

// Short, so that the tests which wait for the cut end quickly. It also binds the other tests: a
// fixture client must send its header within 300 ms of connecting, or its connection is closed.
constexpr auto kHeaderTimeout = 300ms;

// The fixed seed yields the same bytes on every run, so a failure can be repeated. Values cover
// the whole byte range, zero included, which a text-minded copy would damage.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// ---- a small HTTP client over a real socket ----------------------------------

struct ClientReply {
  // Stays 0 when the read failed, so comparing it with an expected status fails the test even
  // where ec is not looked at.
  int status = 0;
  beast::http::fields headers;
  std::string body;
  beast::error_code ec;  // set when no complete reply arrived

  // A missing header and an empty one both give ""; has() tells them apart.
  std::string header(std::string_view name) const {
    auto it = headers.find(beast::string_view(name.data(), name.size()));
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has(std::string_view name) const {
    return headers.find(beast::string_view(name.data(), name.size())) != headers.end();
  }
};

// One object is one connection. Several requests on the same object therefore test keep-alive,
// while a new object tests a fresh connection.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port), sock_(ioc_) {
    // This overload throws when the connection fails, which ends the test at once.
    sock_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Write errors are dropped on purpose: the server may refuse and close while a large request is
  // still being sent. The verdict comes from the reply or the close that follows.
  void send(std::string_view raw) {
    beast::error_code ec;
    net::write(sock_, net::buffer(raw.data(), raw.size()), ec);
  }

  // Reads exactly one reply. Bytes received beyond it stay in buf_ for the next call, so replies
  // on a kept-alive connection are not lost or mixed.
  ClientReply read(bool head = false) {
    ClientReply r;
    beast::http::response_parser<beast::http::string_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());  // (boost::none misreads lengths)
    // A reply to HEAD announces a Content-Length but sends no body; without the skip the parser
    // would wait for bytes that never come.
    if (head) p.skip(true);
    beast::http::read(sock_, buf_, p, r.ec);
    if (!r.ec) {
      r.status = p.get().result_int();
      for (const auto& f : p.get()) r.headers.insert(f.name_string(), f.value());
      r.body = std::move(p.get().body());
    }
    return r;
  }

  // A request with the right Host unless the extra headers bring their own.
  ClientReply request(std::string_view method, std::string_view target, std::string_view extra = "",
                std::string_view body = "") {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    // A plain, case-sensitive search for the text "Host:" anywhere in the extra headers, so a
    // caller who brings a Host must spell it this way.
    if (extra.find("Host:") == std::string_view::npos) raw += "Host: " + host() + "\r\n";
    raw += extra;
    // POST and PUT announce even an empty body, with "Content-Length: 0". Other methods get the
    // header only when there is a body.
    if (!body.empty() || method == "POST" || method == "PUT")
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n";
    raw += body;
    send(raw);
    return read(method == "HEAD");
  }

  // Waits until the server closes the connection; false after the limit.
  bool waitClosed(std::chrono::milliseconds limit) {
    // The socket stays non-blocking afterwards, so a later read() on this client could fail with
    // would_block. Call this last on a connection.
    sock_.non_blocking(true);
    auto end = SteadyClock::now() + limit;
    char b[4096];
    while (SteadyClock::now() < end) {
      beast::error_code ec;
      sock_.read_some(net::buffer(b), ec);
      if (ec == net::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // Data that arrives is thrown away; an orderly end and a reset both count as closed.
      if (ec) return true;
    }
    return false;
  }

  // Everything the server sends until it closes the connection, or until
  // the limit; *closed tells which.
  std::string readUntilClosed(std::chrono::milliseconds limit, bool* closed) {
    // Reads from the socket and not from buf_, so bytes that an earlier read() took in advance
    // would be missing here. Like waitClosed(), it leaves the socket non-blocking.
    sock_.non_blocking(true);
    auto end = SteadyClock::now() + limit;
    std::string out;
    char b[4096];
    *closed = false;
    while (SteadyClock::now() < end) {
      beast::error_code ec;
      size_t n = sock_.read_some(net::buffer(b), ec);
      if (ec == net::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // What came before the close has already been appended in earlier rounds, so the text is
      // complete up to this point.
      if (ec) {
        *closed = true;
        break;
      }
      out.append(b, n);
    }
    return out;
  }

  // For tests that need the error of a single write, part of a reply, or a socket option.
  tcp::socket& socket() { return sock_; }

 private:
  uint16_t port_;
  // Must stand before sock_: members are built in this order and destroyed in reverse, and the
  // socket needs its context for its whole life.
  net::io_context ioc_;
  tcp::socket sock_;
  // Carries surplus bytes from one read() to the next.
  beast::flat_buffer buf_;
};

// ---- fixture: an App, a listener on a free port, serve on its own thread ----

using testing::LogCapture;

class LocalServer : public ::testing::Test {
 protected:
  // The order matters: the folder exists and the options are final before the server thread
  // starts, so the first request already finds everything in place.
  void SetUp() override {
    app.dataDir = dir.str();
    std::filesystem::create_directories(fsPath(app.videosDir()));
    auto l = localserver::listenLoopbackAnyPort();
    // A failed ASSERT returns from here with no listener and no thread, which is why TearDown
    // checks for both.
    ASSERT_TRUE(l.ok()) << l.error().message;
    listener = std::move(*l);
    port = listener->port();
    localserver::ServeOptions opts;
    opts.headerTimeout = kHeaderTimeout;
    // Runs after the default timeout is set, so that a derived fixture can override it.
    configure(opts);
    // The options are captured by copy because the thread outlives this function's locals.
    server = std::thread([this, opts] {
      localserver::serve(app, *listener, opts);
      // Reached only when serve() has returned; a test can tell from it that closing the listener
      // was enough.
      served = true;
    });
  }
  // Closing comes first, since serve() returns only then and the join would otherwise hang. The
  // join must finish before the members are destroyed, because the server thread uses app and
  // listener. A test may already have done both: closing again does nothing, and joinable() is
  // then false.
  void TearDown() override {
    if (listener) listener->close();
    if (server.joinable()) server.join();
  }
  // Hook for derived fixtures that need other limits or thread counts.
  virtual void configure(localserver::ServeOptions&) {}

  // Puts a file straight into the videos folder, past any download or item list, so it can be
  // requested under /media/ without changing the App's state.
  std::string video(const std::string& name, const std::string& content) {
    std::string path = joinPath(app.videosDir(), name);
    testing::writeText(path, content);
    return path;
  }
  // Opens a connection for this one request and closes it afterwards, so consecutive calls do not
  // depend on keep-alive.
  ClientReply get(std::string_view target, std::string_view extra = "") {
    return Client(port).request("GET", target, extra);
  }
  // For requests written out by hand, which do not get the Host header that Client::request()
  // adds.
  std::string hostHeader() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  // Declared first and therefore destroyed last, after the App and the listener.
  LogCapture logs;
  TempDir dir;
  App app;
  std::unique_ptr<Listener> listener;
  uint16_t port = 0;
  std::thread server;
  // Atomic because the server thread writes it while the test thread may read it.
  std::atomic<bool> served{false};
};

// The shape shared by the server's plain-text errors: the message, one line feed, and a type that
// browsers must not second-guess. It compares the body, so it cannot be used on a reply to HEAD.
void expectErrorReply(const ClientReply& r, int status, std::string_view message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, std::string(message) + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

// ---- routes -------------------------------------------------------------------

TEST_F(LocalServer, PageCommandsAndFallback) {
  ClientReply page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kp_embedded_page);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");

  // Near misses of real routes. The page answers "/" alone and is no fallback for other paths,
  // "/ping/" is not "/ping", and "/media/" without a name finds nothing.
  for (const char* path : {"/index.html", "/ping/", "/media/", "/stat", "/web/index.html"}) {
    SCOPED_TRACE(path);
    expectErrorReply(get(path), 404, "404 page not found");
  }
  for (const char* method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    ClientReply ping = Client(port).request(method, "/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body,
              std::string(method) == "HEAD" ? "" : "kovalendra-player " + globals().version);
    // The text before the version is 18 characters long. HEAD must announce the same length as GET
    // although its body is empty.
    EXPECT_EQ(ping.header("Content-Length"), std::to_string(18 + globals().version.size()));
  }
  ClientReply icon = get("/favicon.ico");
  EXPECT_EQ(icon.status, 204);
  EXPECT_EQ(icon.body, "");
  // HTTP forbids Content-Length on a 204.
  EXPECT_FALSE(icon.has("Content-Length"));
}

// Paths are cleaned after decoding, and the query is kept. "/media/..%2F..%2Fstate.json" decodes
// to "/media/../../state.json"; the first ".." leaves "/", the second cannot go higher, so the
// result is "/state.json". In "/x/%2e/y%20z/" the dot element disappears, while the space stays
// escaped and the final slash stays.
TEST_F(LocalServer, UncleanPathsRedirectPermanently) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/media", "/media/"},
      {"/media?x=1", "/media/?x=1"},
      {"/a/../ping", "/ping"},
      {"//ping", "/ping"},
      {"/./state?t=5", "/state?t=5"},
      {"/media/a/./b.mp4", "/media/a/b.mp4"},
      {"/media/%2e%2e/state.json", "/state.json"},
      {"/media/..%2F..%2Fstate.json", "/state.json"},
      {"/x/%2e/y%20z/", "/x/y%20z/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ClientReply r = get(c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
  }
}

TEST_F(LocalServer, PostingRoutesRefuseOtherMethods) {
  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<int> quits{0};
  app.quit = [&] { ++quits; };
  // Each target is tried with a method other than POST. "post" is among them because method names
  // are case-sensitive.
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/quit"},   {"GET", "/setup"}, {"PUT", "/log"},   {"GET", "/bye"},
               {"HEAD", "/reset"}, {"post", "/quit"}, {"DELETE", "/log"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Client cl(port);
    // The body would be a valid setup request, so a route that acted in spite of its 405 would
    // show up in the server address checked below.
    ClientReply r = cl.request(c.method, c.target, "", "{\"server\":\"https://a.example\"}");
    EXPECT_EQ(r.status, 405);
    // A reply to HEAD has no body to compare.
    if (std::string(c.method) != "HEAD") expectErrorReply(r, 405, "method not allowed");
  }
  // The stop follows its answer after a delay, so a wrongly accepted /quit would show only after a
  // wait.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(logs.anyStartsWith("экран:"));
  EXPECT_FALSE(logs.has("выход по команде с экрана"));
  // The second time is the one that /bye sets; a default MonoTime means that it never ran.
  EXPECT_EQ(app.beatInfo().second, MonoTime{});
  EXPECT_EQ(app.snapshot().server, "");
}

TEST_F(LocalServer, OriginMustNameTheRequestedHost) {
  std::string self = "127.0.0.1:" + std::to_string(port);
  std::string local = "localhost:" + std::to_string(port);
  struct Case {
    std::string host;
    std::string origin;  // empty: no Origin header
    int status;
  } cases[] = {
      {self, "", 204},
      {self, "http://" + self, 204},
      {local, "http://" + local, 204},
      {self, "http://127.0.0.1:1", 403},
      {self, "http://" + local, 403},
      {self, "http://127.0.0.1", 403},
      {self, "null", 403},
      {self, "http://evil.example", 403},
      {self, "http://[::1", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin);
    auto before = app.beatInfo().second;
    std::string extra = "Host: " + c.host + "\r\n";
    if (!c.origin.empty()) extra += "Origin: " + c.origin + "\r\n";
    // Lets the clock move on, so that the strict "later than before" check below cannot fail on
    // two equal times.
    std::this_thread::sleep_for(2ms);
    ClientReply r = Client(port).request("POST", "/bye", extra);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      expectErrorReply(r, 403, "forbidden");
      // A refused request must not leave a trace: the time is the one read before sending.
      EXPECT_EQ(app.beatInfo().second, before);
    } else {
      EXPECT_GT(app.beatInfo().second, before);
    }
  }
}

// Host must name this computer's loopback and the bound port. Letter case is ignored, but the port
// is compared as written: a leading zero is refused although the number is equal. A missing Host,
// a second Host or a foreign host in an absolute target is refused too. The last case carries an
// Origin that matches its Host, so the Origin rule alone would let it through.
TEST_F(LocalServer, HostMustBeThisLoopbackPort) {
  std::string p = std::to_string(port);
  struct Case {
    // Without the empty line that ends the header; it is added when the case is sent.
    std::string raw;  // request line and headers
    int status;
  } cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", 200},
      {"GET /ping HTTP/1.1\r\nHost: LocalHost:" + p + "\r\n", 200},
      {"GET /ping HTTP/1.1\r\nHost: [::1]:" + p + "\r\n", 200},
      {"GET /ping HTTP/1.1\r\nHost: evil.example:" + p + "\r\n", 403},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1.nip.io:" + p + "\r\n", 403},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", 403},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n", 403},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:0" + p + "\r\n", 403},
      {"GET /ping HTTP/1.1\r\nHost: localhost.:" + p + "\r\n", 403},
      {"GET /ping HTTP/1.1\r\n", 403},
      {"GET /ping HTTP/1.0\r\n", 403},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n", 403},
      {"GET http://evil.example/ping HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", 403},
      {"GET http://127.0.0.1:" + p + "/ping HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", 200},
      {"GET /state HTTP/1.1\r\nHost: rebind.example:" + p + "\r\n", 403},
      {"GET /media/clip.mp4 HTTP/1.1\r\nHost: rebind.example:" + p + "\r\n", 403},
      {"POST /quit HTTP/1.1\r\nHost: rebind.example:" + p +
           "\r\nOrigin: http://rebind.example:" + p + "\r\nContent-Length: 0\r\n",
       403},
  };
  bool quit = false;
  app.quit = [&] { quit = true; };
  video("clip.mp4", "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Client cl(port);
    cl.send(c.raw + "\r\n");
    ClientReply r = cl.read();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) expectErrorReply(r, 403, "forbidden");
  }
  // Long enough for the delayed stop of the last case to run, had it been accepted.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(quit);
  EXPECT_EQ(app.beatInfo().first, MonoTime{}) << "a refused /state must not count as a heartbeat";
}

// The status is 200 either way; only "ok" in the body tells acceptance from refusal. Text after a
// complete JSON value is ignored, so the last case is accepted.
TEST_F(LocalServer, SetupAnswersWithTheNormalisedAddress) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"server":"   "})", false},
      {"not json at all", false},
      {"", false},
      {R"({"server":)", false},
      {R"({"server":42})", false},
      {R"({"server":"https://player.example.com/"} trailing)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ClientReply r = Client(port).request("POST", "/setup", "", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The expected address is read back from the App, so the test demands that reply and stored
    // state agree without fixing the normalised form. The accepted case stands last, so the
    // refused ones run while no address is stored.
    std::string server = c.ok ? app.snapshot().server : "";
    if (c.ok) {
      // Without this, an empty address in both the reply and the state would pass as agreement.
      EXPECT_NE(server, "");
    }
    EXPECT_EQ(r.body, "{\"ok\":" + std::string(c.ok ? "true" : "false") + ",\"server\":\"" +
                          server + "\"}\n");
  }
}

TEST_F(LocalServer, ResetWithoutBodyKeepsTheServer) {
  {
    // Server threads may read the state at the same time, so the test takes the App's lock for its
    // own writes. The inner block releases it before the request, whose handler may need it.
    std::lock_guard<std::mutex> lk(app.mu);
    app.state.server = "https://player.example.com";
    app.state.deviceToken = "token";
    app.state.locationCode = "P-1";
  }
  // An empty body means the small reset: the token and the location go, the server address stays.
  // Only "all": true clears the address as well.
  ClientReply r = Client(port).request("POST", "/reset", "", "");
  EXPECT_EQ(r.status, 204);
  State s = app.snapshot();
  EXPECT_EQ(s.server, "https://player.example.com");
  EXPECT_EQ(s.deviceToken, "");
  EXPECT_EQ(s.locationCode, "");

  r = Client(port).request("POST", "/reset", "", R"({"all": true})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(app.snapshot().server, "");
}

TEST_F(LocalServer, QuitIsAnsweredBeforeTheStop) {
  std::mutex mu;
  std::condition_variable cv;
  SteadyClock::time_point stoppedAt{};
  // The callback may run on another thread, so the time is written under the mutex and the waiting
  // test is woken.
  app.quit = [&] {
    std::lock_guard<std::mutex> lk(mu);
    stoppedAt = SteadyClock::now();
    cv.notify_all();
  };
  ClientReply r = Client(port).request("POST", "/quit",
                                 "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n");
  // Taken once the reply has been read, so it is no earlier than the moment of sending. The
  // measured gap can only be shorter than the server's real delay.
  auto answeredAt = SteadyClock::now();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  std::unique_lock<std::mutex> lk(mu);
  // The predicate covers a stop that came before the wait began; a default time point means "not
  // yet".
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return stoppedAt != SteadyClock::time_point{}; }));
  EXPECT_GE(stoppedAt - answeredAt, 150ms);
  EXPECT_TRUE(logs.has("выход по команде с экрана"));
  EXPECT_EQ(app.exitCode, 0);
}

// The cut comes before the trimming. The body starts with 3 blanks, then 2040 letters, then 5
// blanks, which makes 2048 bytes, so the run of "b" begins just past the limit. Trimming the part
// that was kept leaves exactly the 2040 letters.
TEST_F(LocalServer, LogTakesTheFirst2048BytesTrimmed) {
  std::string kept(2040, 'a');
  std::string body = " \t " + kept + "  \n  " + std::string(952, 'b');  // 3000 bytes
  ASSERT_EQ(body.size(), 3000u);
  Client cl(port);
  ClientReply r = cl.request("POST", "/log", "", body);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(logs.has("экран: " + kept));
  // The rest of the body was consumed: the connection goes on.
  EXPECT_EQ(cl.request("GET", "/ping").status, 200);

  r = Client(port).request("POST", "/log", "", "   ");
  EXPECT_EQ(r.status, 204);
  // A text of blanks only is still logged, with nothing after the prefix.
  EXPECT_TRUE(logs.has("экран: "));

  // A line break in the text never starts a record of its own.
  size_t before = logs.lines().size();
  r = Client(port).request("POST", "/log", "", "x\r\n2026/12/16 00:00:00 сервер: https://evil\n");
  EXPECT_EQ(r.status, 204);
  // The carriage return and the line feed each become a space, hence the two spaces, and the final
  // line feed is trimmed. Exactly one record may be added.
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), "экран: x  2026/12/16 00:00:00 сервер: https://evil");
}

// ---- media ----------------------------------------------------------------------

TEST_F(LocalServer, MediaRangesAndConditions) {
  std::string data = randomBytes(1000, 1);
  std::string path = video("clip.mp4", data);
  auto mtime = std::filesystem::last_write_time(fsPath(path));
  ClientReply full = get("/media/clip.mp4");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, data);
  EXPECT_EQ(full.header("Content-Type"), "video/mp4");
  EXPECT_EQ(full.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.header("Cache-Control"), "no-store");
  std::string lm = full.header("Last-Modified");
  ASSERT_FALSE(lm.empty());
  // The test dates are built from the served Last-Modified and not from the file's own time,
  // because an HTTP date holds whole seconds only.
  auto lmSec = media::parseHttpDate(lm);
  ASSERT_TRUE(lmSec.has_value());
  std::string earlier = media::formatHttpDate(*lmSec - 3600);
  std::string later = media::formatHttpDate(*lmSec + 3600);
  (void)mtime;

  // The file has 1000 bytes, numbered 0 to 999. "-10" means the last ten, so 990-999; an end
  // beyond the file is clipped to 999; a start at 1000 is past the end and gives 416. Two usable
  // ranges fall back to the whole file with 200, but if only one of them overlaps the file, that
  // one is served as 206. An unknown unit is ignored. A Range whose If-Range does not match is
  // dropped, and the whole file is sent.
  struct Case {
    std::string headers;
    int status;
    std::string body;
    // Empty when the reply must not carry the header.
    std::string contentRange;
  } cases[] = {
      {"Range: bytes=0-99\r\n", 206, data.substr(0, 100), "bytes 0-99/1000"},
      {"Range: bytes=990-\r\n", 206, data.substr(990), "bytes 990-999/1000"},
      {"Range: bytes=-10\r\n", 206, data.substr(990), "bytes 990-999/1000"},
      {"Range: bytes=995-5000\r\n", 206, data.substr(995), "bytes 995-999/1000"},
      {"Range: bytes=-5000\r\n", 206, data, "bytes 0-999/1000"},
      {"Range: bytes=1000-\r\n", 416, "", "bytes */1000"},
      {"Range: bytes=5-1\r\n", 416, "", "bytes */1000"},
      {"Range: bytes=abc\r\n", 416, "", "bytes */1000"},
      {"Range: bytes=-0\r\n", 416, "", "bytes */1000"},
      {"Range: bytes=0-0,5-9\r\n", 200, data, ""},
      {"Range: bytes=2000-3000, 10-19\r\n", 206, data.substr(10, 10), "bytes 10-19/1000"},
      {"Range: items=0-5\r\n", 200, data, ""},
      {"If-Modified-Since: " + lm + "\r\n", 304, "", ""},
      {"If-Modified-Since: " + later + "\r\n", 304, "", ""},
      {"If-Modified-Since: " + earlier + "\r\n", 200, data, ""},
      {"If-Modified-Since: yesterday\r\n", 200, data, ""},
      {"If-Unmodified-Since: " + earlier + "\r\n", 412, "", ""},
      {"If-Unmodified-Since: " + lm + "\r\nRange: bytes=0-9\r\n", 206, data.substr(0, 10),
       "bytes 0-9/1000"},
      {"If-None-Match: *\r\n", 304, "", ""},
      {"If-Match: \"abc\"\r\n", 412, "", ""},
      {"Range: bytes=0-99\r\nIf-Range: " + lm + "\r\n", 206, data.substr(0, 100),
       "bytes 0-99/1000"},
      {"Range: bytes=0-99\r\nIf-Range: " + earlier + "\r\n", 200, data, ""},
      {"Range: bytes=0-99\r\nIf-Range: \"some-etag\"\r\n", 200, data, ""},
  };
  Client keepAlive(port);  // every case on one connection: the replies stay in step
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    ClientReply r = keepAlive.request("GET", "/media/clip.mp4", c.headers);
    // Stops at the first wrong status, since the later cases share this connection and would only
    // add misleading failures.
    ASSERT_EQ(r.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // A 304 describes a copy that the client already has: it repeats the date but names no type.
    if (c.status == 304) {
      EXPECT_FALSE(r.has("Content-Type"));
      EXPECT_EQ(r.header("Last-Modified"), lm);
    }
  }

  ClientReply head = Client(port).request("HEAD", "/media/clip.mp4", "Range: bytes=0-99\r\n");
  // HEAD obeys Range as GET does, so the length is that of the range and not the file's 1000
  // bytes.
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("Content-Length"), "100");
  EXPECT_EQ(head.body, "");
}

// The type depends on the extension, whatever its letter case. An unknown or missing extension
// gives the generic binary type.
TEST_F(LocalServer, MediaContentTypesAndEmptyFile) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.mp4", "video/mp4"},
      {"a.MP4", "video/mp4"},
      {"a.webm", "video/webm"},
      {"a.mov", "video/quicktime"},
      {"a.m4v", "video/x-m4v"},
      {"a.mkv", "video/x-matroska"},
      {"a.ogv", "video/ogg"},
      {"a.ts", "video/mp2t"},
      {"a.json", "application/json"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.svg", "image/svg+xml"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"noext", "application/octet-stream"},
      {"a.weird", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    video(c.name, "x");
    ClientReply r = get(std::string("/media/") + c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
  }
  video("empty.mp4", "");
  ClientReply r = get("/media/empty.mp4");
  // An empty file is a normal reply of length 0, but any range on it is unsatisfiable: even "0-"
  // starts past its end.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(get("/media/empty.mp4", "Range: bytes=0-\r\n").status, 416);
}

TEST_F(LocalServer, MediaNeverServesPartsFoldersOrMissingFiles) {
  // The partial file and the finished one both exist, so the 404 for the ".part" name is a refusal
  // and not a missing file.
  video("clip.mp4.part", "partial");
  video("clip.mp4", "whole");
  video(".part", "x");
  std::filesystem::create_directories(fsPath(joinPath(app.videosDir(), "sub")));
  video("sub/inner.mp4", "inner");
  for (const char* target : {"/media/clip.mp4.part", "/media/.part", "/media/missing.mp4",
                             "/media/sub", "/media/sub/", "/media/x/clip.mp4.part"}) {
    SCOPED_TRACE(target);
    expectErrorReply(get(target), 404, "404 page not found");
  }
  // Only the last element names the file.
  ClientReply r = get("/media/sub/clip.mp4");
  // The folder "sub" holds no clip.mp4; the reply comes from the videos folder itself, because the
  // leading elements are dropped.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "whole");
}

// The same marker text is put in the data folder, in the parent of the temporary folder and in a
// ".part" file, so a name that reaches any of them betrays itself in the body.
TEST_F(LocalServer, MediaNamesNeverLeaveTheVideosFolder) {
  const std::string secret = "SECRET-STATE";
  testing::writeText(joinPath(app.dataDir, "state.json"), secret);
  testing::writeText(joinPath(pathUtf8(dir.path().parent_path()), "kp-outside.txt"), secret);
  video("clip.mp4.part", secret);
  // The names try escaped and plain separators of both kinds, drive prefixes, zero bytes, overlong
  // UTF-8, double escaping, and endings such as a dot, a space or a stream name, which Windows may
  // map to the file without them. Which refusal is given does not matter, as long as it is not 200
  // and the marker does not appear.
  const char* attempts[] = {
      "/media/..%2fstate.json",
      "/media/..%2Fstate.json",
      "/media/%2e%2e/state.json",
      "/media/%2e%2e%2fstate.json",
      "/media/..%5cstate.json",
      "/media/..%5C..%5Ckp-outside.txt",
      "/media/..\\state.json",
      "/media/%2e%2e%5c%2e%2e%5ckp-outside.txt",
      "/media/C:%5cstate.json",
      "/media/C:..%5cstate.json",
      "/media/C:state.json",
      "/media/%00state.json",
      "/media/state.json%00.mp4",
      "/media/clip.mp4.part%00",
      "/media/%c0%ae%c0%ae/state.json",
      "/media/%c0%ae%c0%ae%c0%afstate.json",
      "/media/..%c0%afstate.json",
      "/media/%252e%252e%252fstate.json",
      "/media/....//state.json",
      "/media/.%2e/.%2e/state.json",
      "/media/%5c%5cserver%5cshare%5cstate.json",
      "/media/clip.mp4.part.",
      "/media/clip.mp4.part%20",
      "/media/clip.mp4.PART",
      "/media/clip.mp4.part::$DATA",
      "/media/..",
      "/media/..%5c",
      "/media/x%5c..",
  };
  for (const char* target : attempts) {
    SCOPED_TRACE(target);
    ClientReply r = get(target);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find(secret), std::string::npos);
    if (r.status == 301) {
      // A redirect leads back into the router, never to the file.
      ClientReply next = get(r.header("Location"));
      EXPECT_EQ(next.body.find(secret), std::string::npos);
    }
  }
  // This file lies outside the test's own folder, so it is removed by hand. The checks above do
  // not end the test on failure, which lets it get here.
  std::filesystem::remove(fsPath(joinPath(pathUtf8(dir.path().parent_path()), "kp-outside.txt")));
}

TEST_F(LocalServer, MediaNeverFollowsALinkInTheFolder) {
  const std::string outside = joinPath(pathUtf8(dir.path()), "state.json");
  testing::writeText(outside, "SECRET-STATE");
  video("real.mp4", "real");
  std::error_code ec;
  // Creating links can need rights that the account does not have, so a failure skips the test.
  std::filesystem::create_symlink(fsPath(outside), fsPath(joinPath(app.videosDir(), "link.mp4")),
                                  ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // A relative link target is resolved from the link's own folder, so this one points at real.mp4
  // beside it. It is refused all the same: the rule concerns the link and not where it leads.
  std::filesystem::create_symlink(fsPath("real.mp4"),
                                  fsPath(joinPath(app.videosDir(), "alias.mp4")), ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* target : {"/media/link.mp4", "/media/alias.mp4"}) {
    SCOPED_TRACE(target);
    ClientReply r = get(target);
    expectErrorReply(r, 404, "404 page not found");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
  // Shows that the 404s above come from the links, since the file behind one of them is served
  // under its own name.
  EXPECT_EQ(get("/media/real.mp4").body, "real");
}

// ---- the state document ---------------------------------------------------------

TEST_F(LocalServer, StateDocumentHasEveryMemberInOrder) {
  // Names with a space, non-ASCII letters and reserved characters, to test that src is escaped and
  // that /media/ undoes the escaping.
  video("a b.mp4", "spaced");
  video("видео.mp4", "cyrillic");
  video("x;y,z#%+.mp4", "odd");
  {
    std::lock_guard<std::mutex> lk(app.mu);
    app.state.server = "https://player.example.com";
    app.state.deviceID = "dev-1";
    app.state.pairingCode = "123456";
    app.state.locationCode = "P-7";
    app.state.deviceToken = "tok";
    app.online = true;
    app.lastError = "ошибка <b>";
    app.progress = "50%";
    app.rev = 3;
    app.cfg.fit = "cover";
    app.cfg.mute = true;
    app.items = std::vector<Item>{{1, "f", "Первый", "h", 0, "08:00", "20:00", "a b.mp4"},
                                  {2, "f", "two", "h", 1, "", "", "видео.mp4"},
                                  {3, "f", "three", "h", 2, "", "", "x;y,z#%+.mp4"}};
    // mktime() reads these fields as local time and the document prints local time, so the
    // expected text is the same in any time zone. Months count from 0, so 2 is March; tm_isdst =
    // -1 leaves the daylight-saving question to the library.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 7;
    tm.tm_sec = 2;
    tm.tm_isdst = -1;
    app.lastSync = Clock::from_time_t(std::mktime(&tm));
  }
  ClientReply r = get("/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_NE(r.body.find("\\u003cb\\u003e"), std::string::npos);
  // Fetching /state counts as the page's heartbeat, which is the first of the two times.
  EXPECT_NE(app.beatInfo().first, MonoTime{});

  json::Value doc = json::Value::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {
      "version",       "server", "configured", "paired",     "pairing_code", "device_id",
      "location_code", "online", "last_sync",  "last_error", "progress",     "need_pair",
      "update_note",   "rev",    "fit",        "mute",       "items",        "volume",
      "muted_at",      "black",  "now_min",    "area",       "area_fit",     "area_mon"};
  // Compares the order as well as the names, which relies on json::Value keeping members in the
  // order of the text.
  EXPECT_EQ(keys, want);
  EXPECT_EQ(doc["version"], globals().version);
  EXPECT_EQ(doc["configured"], true);
  EXPECT_EQ(doc["paired"], true);
  EXPECT_EQ(doc["last_sync"], "05.03.2026 09:07:02");
  EXPECT_EQ(doc["last_error"], "ошибка <b>");
  EXPECT_EQ(doc["rev"], 3);
  EXPECT_EQ(doc["fit"], "cover");
  EXPECT_EQ(doc["mute"], true);
  ASSERT_EQ(doc["items"].size(), 3u);
  EXPECT_EQ(
      doc["items"][0].dump(),
      R"({"id":1,"label":"Первый","src":"/media/a%20b.mp4","time_start":"08:00","time_end":"20:00"})");
  EXPECT_EQ(doc["items"][1]["src"], "/media/%D0%B2%D0%B8%D0%B4%D0%B5%D0%BE.mp4");
  // The semicolon, comma, hash and percent sign are escaped, but the plus stays as it is and must
  // not be turned into a space when the request is decoded.
  EXPECT_EQ(doc["items"][2]["src"], "/media/x%3By%2Cz%23%25+.mp4");
  // Each src reaches its file.
  const char* bodies[] = {"spaced", "cyrillic", "odd"};
  for (int i = 0; i < 3; ++i) {
    ClientReply m = get(doc["items"][i]["src"].get<std::string>());
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.body, bodies[i]);
  }
}

TEST_F(LocalServer, StateDocumentWithNothingYet) {
  ClientReply r = get("/state");
  ASSERT_EQ(r.status, 200);
  json::Value doc = json::Value::parse(r.body);
  EXPECT_EQ(doc["items"], json::Value::array());
  EXPECT_EQ(doc["last_sync"], "");
  EXPECT_EQ(doc["configured"], false);
  EXPECT_EQ(doc["paired"], false);
  EXPECT_EQ(doc["volume"], 100);
  EXPECT_EQ(doc["muted_at"], false);
  EXPECT_EQ(doc["black"], false);
  EXPECT_TRUE(doc["area"].is_null());
  EXPECT_EQ(doc["area_fit"], "");
  EXPECT_EQ(doc["area_mon"], "");
  std::time_t now = std::time(nullptr);
  std::tm tm = os::localTime(now);
  int nowMin = tm.tm_hour * 60 + tm.tm_min;
  int got = doc["now_min"].get<int>();
  // The clock is read after the reply, so the document may still hold the previous minute. Adding
  // 1439 modulo 1440 steps back by one and wraps at midnight: 0 becomes 1439.
  EXPECT_TRUE(got == nowMin || got == (nowMin + 1439) % 1440) << got << " vs " << nowMin;
  EXPECT_EQ(Client(port).request("POST", "/state").status, 200);
  // Reading the document, even by POST, does not change rev.
  EXPECT_EQ(json::Value::parse(get("/state").body)["rev"], doc["rev"]);

  // A new list raises rev, and the document lists it.
  video("n.mp4", "new");
  {
    std::lock_guard<std::mutex> lk(app.mu);
    // The caller must hold app.mu, as the name says; the call replaces the list and raises rev by
    // one.
    app.setItemsLocked(std::vector<Item>{{9, "f", "новый", "h", 0, "", "", "n.mp4"}});
  }
  json::Value next = json::Value::parse(get("/state").body);
  EXPECT_EQ(next["rev"], doc["rev"].get<int64_t>() + 1);
  ASSERT_EQ(next["items"].size(), 1u);
  EXPECT_EQ(next["items"][0]["label"], "новый");
}

// With a single connection thread, a handler that blocked it would stop every other reply.
class LocalServerOneThread : public LocalServer {
 protected:
  void configure(localserver::ServeOptions& o) override { o.threads = 1; }
};

TEST_F(LocalServerOneThread, PingNeverWaitsBehindTheStateDocument) {
  // While the state document cannot be made (its lock is held), the one
  // connection thread still answers /ping and the media.
  video("small.mp4", "small");
  std::unique_lock<std::mutex> held(app.mu);
  auto state = std::async(std::launch::async, [&] { return get("/state"); });
  // Gives /state time to reach the server and wait for the lock before the other two requests are
  // sent.
  std::this_thread::sleep_for(100ms);
  auto ping = std::async(std::launch::async, [&] { return get("/ping"); });
  auto media = std::async(std::launch::async, [&] { return get("/media/small.mp4"); });
  bool answered = ping.wait_for(3s) == std::future_status::ready &&
                  media.wait_for(3s) == std::future_status::ready;
  // Proves that /state really was held up; otherwise the two quick answers would show nothing.
  EXPECT_NE(state.wait_for(0ms), std::future_status::ready);
  // Must come before the futures go out of scope: a future from std::async waits in its
  // destructor, and /state cannot finish while this lock is held. The result is checked only after
  // the unlock for the same reason.
  held.unlock();
  EXPECT_TRUE(answered);
  EXPECT_EQ(ping.get().status, 200);
  EXPECT_EQ(media.get().body, "small");
  EXPECT_EQ(state.get().status, 200);
}

// Volume is clamped, so 150 becomes 100 and -5 becomes 0. Seven empty days with black_outside
// leave no playing hours, hence black. The area keeps its own word for the fit, while area_fit
// carries the page's word: crop becomes cover, stretch becomes fill, and both fill and contain
// become contain. A missing monitor is reported as 0.
TEST_F(LocalServer, StateDocumentFollowsTheRemoteSettings) {
  struct Case {
    std::string remote;
    int volume;
    bool muted;
    bool black;
    std::string area;  // compact JSON of the area member
    std::string areaFit;
  } cases[] = {
      {R"({"volume":150})", 100, false, false, "null", ""},
      {R"({"volume":-5})", 0, false, false, "null", ""},
      {R"({"volume":40,"mute":true})", 40, true, false, "null", ""},
      {R"({"black_outside":true,"hours":[[],[],[],[],[],[],[]]})", 100, false, true, "null", ""},
      {R"({"area":{"x":10,"y":20,"w":640,"h":360,"fit":"crop","monitor":3}})", 100, false, false,
       R"({"x":10,"y":20,"w":640,"h":360,"fit":"crop","monitor":3})", "cover"},
      {R"({"area":{"x":0,"y":0,"w":100,"h":100,"fit":"stretch"}})", 100, false, false,
       R"({"x":0,"y":0,"w":100,"h":100,"fit":"stretch","monitor":0})", "fill"},
      {R"({"area":{"x":0,"y":0,"w":100,"h":100,"fit":"fill"}})", 100, false, false,
       R"({"x":0,"y":0,"w":100,"h":100,"fit":"fill","monitor":0})", "contain"},
      {R"({"area":{"x":0,"y":0,"w":100,"h":100,"fit":"contain"}})", 100, false, false,
       R"({"x":0,"y":0,"w":100,"h":100,"fit":"contain","monitor":0})", "contain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    auto rc = parseRemote(c.remote);
    ASSERT_TRUE(rc);
    {
      std::lock_guard<std::mutex> lk(app.mu);
      // Replaces the settings of the previous case as a whole, so nothing carries over from one
      // case to the next.
      app.remote = rc;
    }
    json::Value doc = json::Value::parse(get("/state").body);
    EXPECT_EQ(doc["volume"], c.volume);
    EXPECT_EQ(doc["muted_at"], c.muted);
    EXPECT_EQ(doc["black"], c.black);
    EXPECT_EQ(doc["area"].dump(), c.area);
    EXPECT_EQ(doc["area_fit"], c.areaFit);
    // The line of the area's monitor comes from this computer's monitors.
    EXPECT_EQ(doc["area_mon"],
              rc->area ? areaMonitorLine(listMonitors(), rc->area->monitor) : std::string());
  }

  // The minute of day is the point's: the backend's clock in the settings' zone.
  {
    // The zone in the remote settings wins over app.zone, so the result is UTC plus the two-hour
    // clock offset. At 23:30 UTC that is 1410 + 120 = 1530, and modulo 1440 this gives 90, or
    // 01:30.
    std::lock_guard<std::mutex> lk(app.mu);
    app.remote = parseRemote(R"({"zone":"UTC"})");
    app.zone = "Asia/Tokyo";
    app.clockOffset = std::chrono::hours(2);
  }
  auto utc = std::chrono::floor<std::chrono::minutes>(Clock::now().time_since_epoch()).count();
  int want = static_cast<int>((utc + 120) % 1440);
  int got = json::Value::parse(get("/state").body)["now_min"].get<int>();
  // The expected minute is taken before the request, so the document may already show the next
  // one.
  EXPECT_TRUE(got == want || got == (want + 1) % 1440) << got << " vs " << want;
}

// ---- bad input and concurrency -------------------------------------------------

TEST_F(LocalServer, MalformedRequestsAreRefusedAndServingGoesOn) {
  // A request that cannot be framed leaves the server unable to find the next one, so the
  // connection must close. The two cases marked false are well framed and wrong only in their
  // target, so their connection goes on. Where the status is 0, only the close is checked.
  struct Case {
    std::string raw;
    int status;  // 0: no reply
    bool closes = true;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       400},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       0},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, 'A'), 400},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Big: " + std::string(2 << 20, 'x') + "\r\n\r\n",
       431},
      // The page's requests are small: a header of 70 KiB is refused, and
      // an unfinished one as soon as it passes the limit.
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Big: " + std::string(70 << 10, 'x') + "\r\n\r\n",
       431},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-Big: " + std::string(100 << 10, 'x'),
       431},
      {"GET /pi%zzng HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 400, false},
      {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 60));
    Client cl(port);
    // For the oversized headers the server may answer and close before all of this is sent; the
    // client ignores the failed write and reads the reply.
    cl.send(c.raw);
    ClientReply r = cl.read();
    if (c.status) {
      EXPECT_EQ(r.status, c.status);
    }
    if (c.closes)
      EXPECT_TRUE(cl.waitClosed(3s));
    else
      EXPECT_EQ(cl.request("GET", "/ping").status, 200);
    // A fresh connection must still be served after each bad one.
    EXPECT_EQ(get("/ping").status, 200);
  }
}

TEST_F(LocalServer, BodiesBeyondTheLimitsAreCutNotRefused) {
  // Only the first 4096 bytes count: a value that ends later is no JSON.
  std::string big =
      R"({"server":"https://player.example.com","pad":")" + std::string(5000, 'p') + "\"}";
  Client cl(port);
  // The pad alone is 5000 characters, so the cut at 4096 falls inside its string and leaves
  // unfinished JSON.
  ClientReply r = cl.request("POST", "/setup", "", big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":false,\"server\":\"\"}\n");
  EXPECT_EQ(cl.request("GET", "/ping").status, 200) << "a body a little over the limit is skipped";

  // A value within the limit, then a megabyte of anything.
  std::string huge = R"({"server":"https://player.example.com"})" + std::string(1 << 20, ' ');
  Client cl2(port);
  r = cl2.request("POST", "/setup", "", huge);
  EXPECT_EQ(r.status, 200);
  // Tests that the body starts with this text: rfind() from position 0 can match only there.
  EXPECT_EQ(r.body.rfind("{\"ok\":true,", 0), 0u) << r.body;

  // A chunked body of several megabytes to a route that ignores it.
  Client cl3(port);
  // 64 KiB is 10000 in hexadecimal, the size announced before each chunk. Sixty-four of them make
  // 4 MiB.
  std::string chunk(64 * 1024, 'z');
  std::string raw = "POST /bye HTTP/1.1\r\n" + hostHeader() + "Transfer-Encoding: chunked\r\n\r\n";
  cl3.send(raw);
  for (int i = 0; i < 64; ++i) cl3.send("10000\r\n" + chunk + "\r\n");
  cl3.send("0\r\n\r\n");
  r = cl3.read();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(get("/ping").status, 200);

  // Expect: 100-continue is honoured where the body is wanted.
  Client cl4(port);
  cl4.send("POST /log HTTP/1.1\r\n" + hostHeader() +
           "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The interim 100 has no body, so it is read as a complete reply of its own. The body is sent
  // only then, and the final status comes with the next read.
  ClientReply cont = cl4.read();
  EXPECT_EQ(cont.status, 100);
  cl4.send("hello");
  EXPECT_EQ(cl4.read().status, 204);
  EXPECT_TRUE(logs.has("экран: hello"));
}

TEST_F(LocalServer, BodyFramingCannotGrowTheReadBuffer) {
  // A chunk-size line (here with an extension) or a trailer that never ends
  // would otherwise be buffered without bound. Two megabytes of it are
  // refused with 400 and the connection is closed.
  const std::string endless(2 << 20, 'a');
  const std::string head =
      "POST /log HTTP/1.1\r\n" + hostHeader() + "Transfer-Encoding: chunked\r\n\r\n";
  // Three places where input can run on: an extension after the chunk size, a trailer line after
  // the last chunk, and the line where the next chunk size is due. The last two follow a valid
  // "hello" chunk, so the refusal must also come before any of it is logged.
  for (const std::string& framing :
       {"1;" + endless, "5\r\nhello\r\n0\r\nX-Trailer: " + endless, "5\r\nhello\r\n" + endless}) {
    SCOPED_TRACE(framing.substr(0, 20));
    Client cl(port);
    cl.send(head + framing);
    bool closed = false;
    std::string got = cl.readUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got.substr(0, 40);
    EXPECT_EQ(get("/ping").status, 200);
  }
  EXPECT_FALSE(logs.anyStartsWith("экран: hello")) << "a refused request runs no handler";
}

TEST_F(LocalServer, SlowHeaderIsCutButIdleKeepAliveIsNot) {
  Client slow(port);
  auto start = SteadyClock::now();
  slow.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow:");
  // Others are served meanwhile.
  EXPECT_EQ(get("/ping").status, 200);
  EXPECT_TRUE(slow.waitClosed(5s));
  auto took = SteadyClock::now() - start;
  // The server's clock starts with the connection, slightly before the test's, so the lower bound
  // allows 50 ms.
  EXPECT_GE(took, kHeaderTimeout - 50ms);
  EXPECT_LT(took, kHeaderTimeout + 2s);

  // The limit covers the whole header, not each read: trickling does not help.
  Client trickle(port);
  start = SteadyClock::now();
  std::string header = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  bool cut = false;
  // One byte every 20 ms, for up to 4 s. Each gap is far below the 300 ms limit, so a limit that
  // restarted with each read would not fire; one for the whole header ends this after about 15
  // bytes.
  for (int i = 0; i < 200 && !cut; ++i) {
    beast::error_code ec;
    // Once the prepared text is used up, "X" follows, so the empty line that would end the header
    // never comes.
    net::write(trickle.socket(), net::buffer(i < int(header.size()) ? &header[i] : "X", 1), ec);
    cut = ec.failed();
    std::this_thread::sleep_for(20ms);
  }
  // A write can still succeed just after the server has closed, so the close may have to be seen
  // by reading.
  EXPECT_TRUE(cut || trickle.waitClosed(2s));
  EXPECT_LT(SteadyClock::now() - start, kHeaderTimeout + 3s);

  // A connection that sends nothing at all is cut the same way.
  Client silent(port);
  EXPECT_TRUE(silent.waitClosed(5s));

  // Between requests a kept-alive connection may idle longer than the limit.
  Client idle(port);
  EXPECT_EQ(idle.request("GET", "/ping").status, 200);
  // 900 ms, three times the header limit. The limit applies again only from the first byte of the
  // next request.
  std::this_thread::sleep_for(kHeaderTimeout * 3);
  EXPECT_EQ(idle.request("GET", "/ping").status, 200);
}

// The header limit is raised so that the connection left in the middle of its header outlasts the
// test; at 300 ms it would be cut for slowness and not tested for room.
class LocalServerFewConnections : public LocalServer {
 protected:
  void configure(localserver::ServeOptions& o) override {
    o.maxConnections = 4;
    o.headerTimeout = 10s;
  }
};

TEST_F(LocalServerFewConnections, LongestIdleConnectionMakesRoom) {
  auto idle = [&](Client& c) {
    EXPECT_EQ(c.request("GET", "/ping").status, 200);
    std::this_thread::sleep_for(20ms);  // idle times differ
  };
  Client a(port);
  idle(a);
  Client b(port);
  idle(b);
  Client busy(port);  // in the middle of a header: never chosen
  busy.send("GET /ping HTTP/1.1\r\n");
  Client d(port);
  idle(d);

  // A fifth connection: the one idle longest goes, the new one is served.
  Client e(port);
  idle(e);
  // Four connections were open: a, b, busy and d. The new one needs room and a has idled longest,
  // since busy is not between requests.
  EXPECT_TRUE(a.waitClosed(3s));
  // Using a connection makes it the most recently idle.
  idle(b);
  Client f(port);
  EXPECT_EQ(f.request("GET", "/state").status, 200);
  // After b was used again the idle order is d, e, b, so the next newcomer costs d its place.
  EXPECT_TRUE(d.waitClosed(3s));
  // Completes the header begun earlier, which shows that the busy connection survived both
  // evictions.
  busy.send("Host: " + busy.host() + "\r\n\r\n");
  EXPECT_EQ(busy.read().status, 200);
  EXPECT_EQ(b.request("GET", "/ping").status, 200);
  EXPECT_EQ(e.request("GET", "/ping").status, 200);

  // Of 1024 open files, 256 are left for everything else; of 100, 32 are. A limit of 0 means none
  // and stays 0.
  EXPECT_EQ(localserver::connectionLimitFor(1024), 768u);
  EXPECT_EQ(localserver::connectionLimitFor(100), 68u);
  EXPECT_EQ(localserver::connectionLimitFor(0), 0u);
}

TEST_F(LocalServer, StalledReadersDoNotHoldUpOthers) {
  // 8 MiB is meant to be more than the socket buffers take, so that a client which does not read
  // leaves its reply unfinished on the server.
  std::string big = randomBytes(8 << 20, 2);
  video("big.mp4", big);
  video("small.mp4", "small");
  // More stalled streams than the server has threads.
  std::vector<std::unique_ptr<Client>> stalled;
  // These clients send a request and do not read the answer. The fixture runs the default two
  // threads, so a thread tied to one stream would soon leave none for the others.
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<Client>(port));
    stalled.back()->send("GET /media/big.mp4 HTTP/1.1\r\n" + hostHeader() + "\r\n");
  }
  std::this_thread::sleep_for(200ms);
  auto start = SteadyClock::now();
  EXPECT_EQ(get("/state").status, 200);
  EXPECT_EQ(get("/media/small.mp4").body, "small");
  ClientReply ranged = get("/media/big.mp4", "Range: bytes=100-199\r\n");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, big.substr(100, 100));
  EXPECT_LT(SteadyClock::now() - start, 2s);

  // Readers that go away in the middle of a stream (closing, or resetting
  // the connection) cost nothing else: no signal, no stuck thread.
  for (bool reset : {false, true}) {
    {
      Client gone(port);
      gone.send("GET /media/big.mp4 HTTP/1.1\r\n" + hostHeader() + "\r\n");
      char b[4096];
      beast::error_code ec;
      // Waits for the first 4096 bytes, so that the client leaves while the reply is under way and
      // not before it starts.
      net::read(gone.socket(), net::buffer(b), ec);
      EXPECT_FALSE(ec);
      // With a linger time of zero, closing sends a reset in place of an orderly end, which gives
      // the server a different error to handle.
      if (reset) gone.socket().set_option(net::socket_base::linger(true, 0));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(get("/ping").status, 200);
  }

  // A stalled stream still completes once its reader comes back.
  ClientReply late = stalled[0]->read();
  EXPECT_EQ(late.status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print 8 MiB of bytes.
  EXPECT_TRUE(late.body == big);

  // Closing the listener ends serving although streams are still open.
  auto closeStart = SteadyClock::now();
  // Done here and not left to TearDown so that the time can be measured. TearDown then finds the
  // thread already joined.
  listener->close();
  server.join();
  EXPECT_TRUE(served);
  EXPECT_LT(SteadyClock::now() - closeStart, 3s);
  EXPECT_TRUE(stalled[1]->waitClosed(3s));
}

// ---- the listener ------------------------------------------------------------------

TEST(LocalServerListener, PortRulesAndExclusiveBind) {
  // The port is checked at its full width: cut down to 16 bits, 70000 would become 4464 and open a
  // port that nobody asked for.
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{70000}}) {
    auto l = listenLoopback(bad);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message, "listen tcp 127.0.0.1:" + std::to_string(bad) + ": invalid port");
  }
  auto first = localserver::listenLoopbackAnyPort();
  ASSERT_TRUE(first.ok()) << first.error().message;
  uint16_t port = (*first)->port();
  auto second = listenLoopback(port);
  ASSERT_FALSE(second.ok());
  // Only the prefix is compared, because the rest is the system's own wording.
  EXPECT_EQ(second.error().message.rfind("listen tcp 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << second.error().message;

  // Closed before serving: serve returns at once and the port is free again.
  (*first)->close();
  App app;
  localserver::serve(app, **first, {});
  // Destroys the closed listener before the port is opened again.
  first->reset();
  auto again = listenLoopback(port);
  EXPECT_TRUE(again.ok()) << again.error().message;
}

// ---- pure rules -----------------------------------------------------------------------

TEST(LocalServerMedia, LastElementAndNameRules) {
  // The input is the part of the path after "/media/". Both kinds of slash separate, trailing ones
  // are dropped, and a drive prefix is removed. An empty input gives "." and one of separators
  // alone gives a backslash, neither of which may be served. The ".part" rule compares letter case
  // exactly.
  struct Case {
    const char* rest;
    const char* name;
    bool servable;
  } cases[] = {
      {"clip.mp4", "clip.mp4", true},
      {"a/b.mp4", "b.mp4", true},
      {"a\\b.mp4", "b.mp4", true},
      {"b.mp4/", "b.mp4", true},
      {"b.mp4\\\\", "b.mp4", true},
      {"C:b.mp4", "b.mp4", true},
      {"C:\\x\\b.mp4", "b.mp4", true},
      {"", ".", false},
      {"/", "\\", false},
      {"\\\\", "\\", false},
      {"C:", "\\", false},
      {"x.part", "x.part", false},
      {".part", ".part", false},
      {"x.PART", "x.PART", true},
      {"..", "..", false},
      {"a/..", "..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    EXPECT_EQ(media::lastElement(c.rest), c.name);
    EXPECT_EQ(media::servableName(media::lastElement(c.rest)), c.servable);
  }
  // The explicit length keeps the zero byte and what follows it; a plain literal would arrive as
  // just "a".
  EXPECT_FALSE(media::servableName(std::string("a\0b", 3)));
  EXPECT_FALSE(media::servableName("\xc0\xae\xc0\xae"));
  EXPECT_TRUE(media::servableName("видео.mp4"));
  // ".." counts only as a whole element between separators of either kind, so "a..b" is an
  // ordinary name.
  EXPECT_TRUE(media::containsDotDot("/media/..\\x"));
  EXPECT_TRUE(media::containsDotDot("/media/x\\.."));
  EXPECT_FALSE(media::containsDotDot("/media/a..b"));
}

TEST(LocalServerState, AreaMonitorLine) {
  // The fifth value is the resolution in DPI, where 96 means 100%: 120 gives 125% and 144 gives
  // 150%.
  std::vector<Monitor> two = {{0, 0, 1920, 1080, 120, true}, {1920, 0, 1280, 1024, 144, false}};
  // Monitors are numbered from 1. The numbers 0, -1 and 3 match none of the two and get the first
  // entry, which is also the one flagged true.
  struct Case {
    int64_t n;
    const char* line;
  } cases[] = {
      {0, "1920×1080, масштаб 125%"},  {1, "1920×1080, масштаб 125%"},
      {2, "1280×1024, масштаб 150%"},  {3, "1920×1080, масштаб 125%"},
      {-1, "1920×1080, масштаб 125%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(areaMonitorLine(two, c.n), c.line);
  }
  // A resolution of 0 counts as 100%. With no monitors at all the line is empty.
  EXPECT_EQ(areaMonitorLine({{0, 0, 800, 600, 0, true}}, 1), "800×600, масштаб 100%");
  EXPECT_EQ(areaMonitorLine({}, 1), "");
}

TEST(LocalServerMedia, HttpDates) {
  // The three date forms that HTTP accepts, with one moment written in each. The two-digit year 94
  // is read as 1994.
  struct Case {
    const char* text;
    int64_t unix;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 05 Mar 2026 09:07:02 GMT", 1772701622},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(media::parseHttpDate(c.text), c.unix);
  }
  EXPECT_EQ(media::formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A well-formed text is not enough: a day that the month lacks, an hour above 23 and a zone
  // other than GMT are refused too.
  for (const char* bad : {"", "yesterday", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(media::parseHttpDate(bad).has_value());
  }
}

}  // namespace
}  // namespace kp
