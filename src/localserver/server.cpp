#include "localserver/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/app.h"
#include "localserver/media.h"
#include "localserver/routes.h"
#include "platform/file_reader.h"
#include "platform/listen_socket.h"
#include "platform/log.h"
#include "platform/os.h"

namespace kp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using localserver::ServeOptions;

namespace {

// The page's requests are small: a header beyond this is refused with 431,
// so that an unfinished one costs little memory.
constexpr size_t kHeaderLimit = 64 * 1024;
// Body bytes read and dropped beyond what a handler wants before the
// connection is closed instead of kept alive.
constexpr uint64_t kDiscardLimit = 256 * 1024;
constexpr size_t kBodyChunk = 16 * 1024;
// What a connection's read buffer may hold: a whole header, or one piece of
// a body with its framing. A chunk-size line or a trailer that does not fit
// fails the read instead of growing the buffer.
constexpr size_t kReadBufferLimit = kHeaderLimit + kBodyChunk;
constexpr size_t kFileChunk = 256 * 1024;
// Most bytes one direct send hands to the socket before others get a turn.
constexpr size_t kDirectChunk = 4 * 1024 * 1024;
// How long a closing connection keeps draining what the client still sends,
// so that the client sees the reply instead of a reset.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr auto kQuitDelay = std::chrono::milliseconds(200);

std::string errorText(const beast::error_code& ec) {
  if (ec.category() == net::error::get_system_category()) return os::socketErrorText(ec.value());
  return ec.message();
}

bool transientAcceptError(const beast::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset || ec == net::error::try_again ||
         ec == net::error::would_block || ec == net::error::interrupted ||
         ec == net::error::timed_out || ec == net::error::network_down ||
         ec == errc::too_many_files_open_in_system || ec == errc::protocol_error ||
         ec == errc::operation_not_permitted;
}

bool isParseError(const beast::error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

const std::string& httpDateNow() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now != second) {
    second = now;
    text = media::formatHttpDate(now);
  }
  return text;
}

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // When the connection began to wait for a next request on it (steady
  // clock, ns); 0 while a request is read or answered; kClosing once it has
  // been chosen to make room.
  std::atomic<int64_t> idleSince{0};
  static constexpr int64_t kClosing = -1;
};

}  // namespace

// Each connection lives on one of a few single-threaded I/O contexts, one
// per serving thread: a request and its reply never hop between threads, and
// no connection waits for another, since all socket I/O is asynchronous.
struct Listener::Impl {
  net::io_context ioc{1};  // the acceptor's context; also serves connections
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards the members below
  bool serving = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  std::vector<std::thread> quitTasks;
  std::vector<net::io_context*> contexts;  // where new connections go, in turn
  std::vector<net::executor_work_guard<net::io_context::executor_type>> idleGuards;
  // Where the state document is built while serving: never on a connection
  // thread, so that /ping and the media never wait behind it.
  net::thread_pool* documents = nullptr;
  size_t nextContext = 0;
  size_t maxConnections = 0;  // 0: no limit

  ~Impl() { joinQuitTasks(); }

  // Closes the acceptor and every open connection; serving then runs out of
  // work. Runs on the acceptor's context.
  void shutdown() {
    beast::error_code ec;
    acceptor.close(ec);
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (auto& [ptr, weak] : conns)
        if (auto c = weak.lock()) live.push_back(std::move(c));
      for (auto& g : idleGuards) g.reset();
    }
    for (auto& c : live)
      net::post(c->stream.get_executor(), [c] {
        // Shut down and cancel before closing: a send stalled on a client that
        // no longer reads must end at once on every system.
        beast::error_code e;
        c->stream.socket().shutdown(tcp::socket::shutdown_both, e);
        c->stream.socket().cancel(e);
        c->stream.close();
      });
  }

  void scheduleQuit(App& app) {
    std::lock_guard<std::mutex> lk(mu);
    quitTasks.emplace_back([&app] {
      std::this_thread::sleep_for(kQuitDelay);
      if (app.quit) app.quit();
    });
  }

  // Closes the connection that has waited longest for a next request, to
  // make room for a new one. False when no connection is idle.
  bool closeLongestIdle() {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard<std::mutex> lk(mu);
      int64_t oldest = 0;
      for (auto& [ptr, weak] : conns) {
        int64_t since = ptr->idleSince.load();
        if (since > 0 && (oldest == 0 || since < oldest)) {
          if (auto c = weak.lock()) {
            oldest = since;
            victim = std::move(c);
          }
        }
      }
      if (!victim) return false;
      int64_t expected = oldest;
      if (!victim->idleSince.compare_exchange_strong(expected, Connection::kClosing)) return false;
    }
    net::post(victim->stream.get_executor(), [victim] {
      beast::error_code e;
      victim->stream.socket().shutdown(tcp::socket::shutdown_both, e);
      victim->stream.socket().cancel(e);
    });
    return true;
  }

  net::io_context& contextForNext() {
    std::lock_guard<std::mutex> lk(mu);
    if (contexts.empty()) return ioc;
    return *contexts[nextContext++ % contexts.size()];
  }

  void joinQuitTasks() {
    std::vector<std::thread> tasks;
    {
      std::lock_guard<std::mutex> lk(mu);
      tasks.swap(quitTasks);
    }
    for (auto& t : tasks)
      if (t.joinable()) t.join();
  }

  net::awaitable<void> acceptLoop(App& app, ServeOptions opts);
  net::awaitable<void> session(App& app, ServeOptions opts, std::shared_ptr<Connection> conn);
  net::awaitable<void> runSession(App& app, const ServeOptions& opts, Connection& conn);
};

namespace {

using Awaitable = net::awaitable<void>;

// Ends a connection: no more replies; when the client may still be sending,
// its data is drained for a moment so that it reads the reply, not a reset.
Awaitable closeConnection(beast::tcp_stream& stream, bool drain) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (drain && !ec) {
    stream.expires_after(kLinger);
    std::vector<char> sink(16 * 1024);
    for (;;) {
      co_await stream.async_read_some(net::buffer(sink),
                                      net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
    }
  }
  stream.close();
}

// Answers a request that cannot be read with 400 or 431 and ends the
// connection.
Awaitable refuseAndClose(beast::tcp_stream& stream, http::status status) {
  beast::error_code ec;
  localserver::Reply r = localserver::errorReply(
      status, status == http::status::bad_request ? "400 Bad Request"
                                                  : "431 Request Header Fields Too Large");
  r.msg.keep_alive(false);
  r.msg.prepare_payload();
  co_await http::async_write(stream, r.msg, net::redirect_error(net::use_awaitable, ec));
  co_await closeConnection(stream, !ec);
}

}  // namespace

namespace {

// Streams a file slice by copying it through a buffer; the header goes out
// together with the first chunk.
Awaitable sendFileCopying(tcp::socket& sock, const std::string& head,
                          const localserver::FileSlice& slice, beast::error_code& ec) {
  auto tok = net::redirect_error(net::use_awaitable, ec);
  std::unique_ptr<char[]> chunk(new char[kFileChunk]);
  uint64_t offset = slice.offset;
  uint64_t left = slice.length;
  bool first = true;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, kFileChunk));
    int64_t n = slice.file.readAt(offset, chunk.get(), want);
    if (n <= 0) {
      // The file shrank under us: the promised length cannot be kept.
      ec = net::error::eof;
      co_return;
    }
    std::array<net::const_buffer, 2> bufs{net::buffer(head.data(), first ? head.size() : 0),
                                          net::buffer(chunk.get(), static_cast<size_t>(n))};
    co_await net::async_write(sock, bufs, tok);
    if (ec) co_return;
    first = false;
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
}

// Streams a file slice from the file system straight into the socket. It
// waits whenever the socket is full, and after every few megabytes even when
// it is not, so that the other connections of this thread get their turn.
Awaitable sendFileDirect(tcp::socket& sock, const std::string& head,
                         const localserver::FileSlice& slice, beast::error_code& ec) {
  auto tok = net::redirect_error(net::use_awaitable, ec);
  co_await net::async_write(sock, net::buffer(head), tok);
  if (ec) co_return;
  sock.native_non_blocking(true, ec);
  if (ec) co_return;
  uint64_t offset = slice.offset;
  uint64_t left = slice.length;
  uint64_t sinceTurn = 0;
  while (left > 0) {
    bool wouldBlock = false;
    int64_t n =
        slice.file.sendTo(static_cast<uintptr_t>(sock.native_handle()), offset,
                          static_cast<size_t>(std::min<uint64_t>(left, kDirectChunk)), &wouldBlock);
    if (!wouldBlock && n <= 0) {
      ec = n == 0 ? beast::error_code(net::error::eof) : beast::error_code(net::error::broken_pipe);
      co_return;
    }
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
    sinceTurn += static_cast<uint64_t>(n);
    if (left > 0 && (wouldBlock || sinceTurn >= kDirectChunk)) {
      co_await sock.async_wait(tcp::socket::wait_write, tok);
      if (ec) co_return;
      sinceTurn = 0;
    }
  }
}

}  // namespace

Awaitable Listener::Impl::acceptLoop(App& app, ServeOptions opts) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(contextForNext(),
                                                      net::redirect_error(net::use_awaitable, ec));
    if (closed) co_return;
    if (ec) {
      if (ec == net::error::no_descriptors ||
          ec == boost::system::errc::too_many_files_open_in_system) {
        // Out of descriptors after all (other parts of the process hold
        // some too): an idle connection gives way, and the waiting one is
        // taken at once.
        if (closeLongestIdle()) {
          backoff = std::chrono::milliseconds(5);
          net::steady_timer t(ioc, std::chrono::milliseconds(1));
          co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
          continue;
        }
      }
      if (transientAcceptError(ec)) {
        net::steady_timer t(ioc, backoff);
        co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
        continue;
      }
      logf("локальный сервер остановлен: {}", errorText(ec));
      shutdown();
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(std::move(sock));
    size_t open;
    {
      std::lock_guard<std::mutex> lk(mu);
      conns.emplace(conn.get(), conn);
      open = conns.size();
    }
    // Near the limit the longest-idle kept-alive connection makes room, so
    // that the page, the probe and the media always get a connection.
    if (maxConnections > 0 && open > maxConnections) (void)closeLongestIdle();
    net::co_spawn(conn->stream.get_executor(), session(app, opts, conn), net::detached);
  }
}

Awaitable Listener::Impl::session(App& app, ServeOptions opts, std::shared_ptr<Connection> conn) {
  try {
    co_await runSession(app, opts, *conn);
  } catch (const std::exception& e) {
    logf("локальный сервер: соединение закрыто: {}", e.what());
  }
  conn->stream.close();
  std::lock_guard<std::mutex> lk(mu);
  conns.erase(conn.get());
}

Awaitable Listener::Impl::runSession(App& app, const ServeOptions& opts, Connection& conn) {
  beast::tcp_stream& stream = conn.stream;
  beast::flat_buffer buf(kReadBufferLimit);
  beast::error_code ec;
  auto tok = net::redirect_error(net::use_awaitable, ec);
  localserver::Context ctx{app, [this, &app] { scheduleQuit(app); }};
  std::vector<char> bodyChunk;
  bool first = true;

  for (;;) {
    if (closed) co_return;
    // Between requests a connection may idle as long as the client likes;
    // the header limit starts with the first byte of the next request (and
    // with the connection itself for the first one).
    if (!first && buf.size() == 0) {
      stream.expires_never();
      conn.idleSince = steadyNowNs();
      size_t n = co_await stream.async_read_some(buf.prepare(4096), tok);
      if (conn.idleSince.exchange(0) == Connection::kClosing) co_return;
      if (ec) co_return;
      buf.commit(n);
    }
    first = false;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    // No body limit. (boost::none would be compared as less than any length.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(opts.headerTimeout);
    co_await http::async_read_header(stream, buf, parser, tok);
    stream.expires_never();
    if (ec) {
      // What was read of the request is of no more use while it lingers.
      buf.clear();
      buf.shrink_to_fit();
      if (isParseError(ec))
        co_await refuseAndClose(stream, ec == http::error::header_limit
                                            ? http::status::request_header_fields_too_large
                                            : http::status::bad_request);
      co_return;
    }

    auto& req = parser.get();
    const localserver::RequestHeader& header = req;
    localserver::Plan plan = localserver::planRequest(header, port);
    bool keepAlive = req.keep_alive();
    bool drainOnClose = false;
    bool broken = false;
    bool malformed = false;
    std::string body;

    if (!parser.is_done()) {
      bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
      if (expectContinue && plan.bodyLimit == 0) {
        // The client waits before sending a body nobody wants: answer and close.
        keepAlive = false;
        drainOnClose = true;
      } else {
        if (expectContinue && req.version() >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()), tok);
          if (ec) co_return;
        }
        bodyChunk.resize(kBodyChunk);
        uint64_t total = 0;
        while (!parser.is_done()) {
          req.body().data = bodyChunk.data();
          req.body().size = bodyChunk.size();
          co_await http::async_read(stream, buf, parser, tok);
          if (ec == http::error::need_buffer) ec = {};
          size_t got = bodyChunk.size() - req.body().size;
          if (body.size() < plan.bodyLimit)
            body.append(bodyChunk.data(), std::min(got, plan.bodyLimit - body.size()));
          total += got;
          if (ec) {
            // Bad framing, or framing that does not fit the read buffer (a
            // chunk-size line or a trailer without end), is refused; a
            // client gone in the middle of its body gets nothing.
            (isParseError(ec) ? malformed : broken) = true;
            break;
          }
          if (!parser.is_done() && total > plan.bodyLimit + kDiscardLimit) {
            keepAlive = false;
            drainOnClose = true;
            break;
          }
        }
      }
    }

    if (malformed) {
      buf.clear();
      buf.shrink_to_fit();
      co_await refuseAndClose(stream, http::status::bad_request);
      co_return;
    }
    localserver::Reply r;
    net::thread_pool* pool = nullptr;
    if (plan.route == localserver::Route::State) {
      std::lock_guard<std::mutex> lk(mu);
      pool = documents;
    }
    if (pool) {
      r = co_await net::co_spawn(
          pool->get_executor(),
          [&]() -> net::awaitable<localserver::Reply> {
            co_return localserver::handleRequest(plan, header, body, ctx);
          },
          net::use_awaitable);
    } else {
      r = localserver::handleRequest(plan, header, body, ctx);
    }
    if (broken) {
      // The client went away in the middle of its body; the handler has
      // taken what arrived, and there is nobody to answer.
      if (r.after) r.after();
      co_return;
    }

    r.msg.version(req.version() == 10 ? 10 : 11);
    r.msg.keep_alive(keepAlive);
    r.msg.set(http::field::date, httpDateNow());
    const unsigned status = r.msg.result_int();
    const bool noBody = status == 204 || status == 304 || status < 200;
    const bool headOnly = noBody || req.method() == http::verb::head;
    if (noBody) {
      r.msg.body().clear();
    } else {
      r.msg.content_length(r.file ? r.file->length : r.msg.body().size());
    }

    if (r.file && !headOnly && r.file->length > 0) {
      std::ostringstream os;
      os << r.msg.base();
      std::string head = os.str();
      if (os::FileReader::canSendToSocket())
        co_await sendFileDirect(stream.socket(), head, *r.file, ec);
      else
        co_await sendFileCopying(stream.socket(), head, *r.file, ec);
    } else if (headOnly || r.file) {
      http::response_serializer<http::string_body> sr{r.msg};
      co_await http::async_write_header(stream, sr, tok);
    } else {
      co_await http::async_write(stream, r.msg, tok);
    }
    if (r.after) r.after();
    if (ec) co_return;
    if (!keepAlive) {
      co_await closeConnection(stream, drainOnClose);
      co_return;
    }
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() = default;

uint16_t Listener::port() const { return impl_->port; }

void Listener::close() {
  if (impl_->closed.exchange(true)) return;
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->serving) {
    net::post(impl_->ioc, [impl = impl_.get()] { impl->shutdown(); });
  } else {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  }
}

namespace {

// Whether some socket accepts connections on the loopback port.
bool somethingListens(uint16_t port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
  return !ec;
}

Result<std::unique_ptr<Listener>> bindLoopback(uint16_t port, const std::string& address,
                                               bool exclusive, bool* inUse) {
  *inUse = false;
  try {
    auto impl = std::make_unique<Listener::Impl>();
    auto fail = [&](std::string_view step, const beast::error_code& ec) {
      return Error{fmt::format("listen tcp {}: {}: {}", address, step, errorText(ec))};
    };
    tcp::endpoint ep(net::ip::address_v4::loopback(), port);
    beast::error_code ec;
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
    if (auto st = os::prepareListenSocket(static_cast<uintptr_t>(impl->acceptor.native_handle()),
                                          exclusive);
        !st.ok())
      return Error{fmt::format("listen tcp {}: {}", address, st.message())};
    impl->acceptor.bind(ep, ec);
    if (ec) {
      *inUse = ec == net::error::address_in_use;
      return fail("bind", ec);
    }
    impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return fail("listen", ec);
    return std::make_unique<Listener>(std::move(impl));
  } catch (const std::exception& e) {
    return Error{fmt::format("listen tcp {}: {}", address, e.what())};
  }
}

Result<std::unique_ptr<Listener>> openLoopback(uint16_t port, const std::string& address) {
  bool inUse = false;
  auto l = bindLoopback(port, address, true, &inUse);
  // Where exclusive use also counts the lingering connections of an earlier
  // run (Windows), a restart right after a stop would find the port "in use"
  // with nobody listening; the plain bind then still refuses a live listener.
  if (!l.ok() && inUse && port != 0 && !somethingListens(port)) {
    auto plain = bindLoopback(port, address, false, &inUse);
    if (plain.ok()) return plain;
  }
  return l;
}

}  // namespace

Result<std::unique_ptr<Listener>> listenLoopback(int64_t port) {
  std::string address = fmt::format("127.0.0.1:{}", port);
  if (port < 1 || port > 65535) return Error{fmt::format("listen tcp {}: invalid port", address)};
  return openLoopback(static_cast<uint16_t>(port), address);
}

void serve(App& app, Listener& listener) { localserver::serve(app, listener, ServeOptions{}); }

namespace localserver {

Result<std::unique_ptr<Listener>> listenLoopbackAnyPort() { return openLoopback(0, "127.0.0.1:0"); }

size_t connectionLimitFor(int64_t openFiles) {
  if (openFiles <= 0) return 0;
  // A quarter (at least 32) stays for the log, the cached files being
  // streamed, the backend's connections and the rest of the process.
  int64_t reserve = std::max<int64_t>(32, openFiles / 4);
  return static_cast<size_t>(std::max<int64_t>(8, openFiles - reserve));
}

void serve(App& app, Listener& listener, const ServeOptions& options) {
  Listener::Impl& im = listener.impl();
  const int threads = std::max(1, options.threads);
  // The other threads' contexts; each is kept running until the shutdown.
  std::vector<std::unique_ptr<net::io_context>> others;
  for (int i = 1; i < threads; ++i) others.push_back(std::make_unique<net::io_context>(1));
  net::thread_pool documents(1);
  {
    std::lock_guard<std::mutex> lk(im.mu);
    if (im.closed || im.serving) return;
    im.serving = true;
    im.documents = &documents;
    im.maxConnections = options.maxConnections > 0 ? options.maxConnections
                                                   : connectionLimitFor(os::openFileLimit());
    im.contexts.push_back(&im.ioc);
    for (auto& c : others) {
      im.contexts.push_back(c.get());
      im.idleGuards.push_back(net::make_work_guard(*c));
    }
  }
  net::co_spawn(im.ioc, im.acceptLoop(app, options), net::detached);

  auto run = [](net::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        logf("локальный сервер: {}", e.what());
      }
    }
  };
  std::vector<std::thread> pool;
  for (auto& c : others) pool.emplace_back(run, std::ref(*c));
  run(im.ioc);
  for (auto& t : pool) t.join();
  im.joinQuitTasks();
  documents.join();

  std::lock_guard<std::mutex> lk(im.mu);
  im.serving = false;
  im.documents = nullptr;
  im.contexts.clear();
  im.idleGuards.clear();
  beast::error_code ec;
  im.acceptor.close(ec);
}

}  // namespace localserver

}  // namespace kp
