// The fake player's Beast code, compiled once here rather than in every test
// file that includes fake_player_server.h.
#include "testing/fake_player_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <random>
#include <thread>

namespace kp::testing {

// Holds a loopback port and, when asked to answer, serves HTTP on it from one thread, one request
// per connection. The constructor settles port_ before it starts the thread. serve() then blocks
// in accept until stop_, set by the destructor, or quit_, set by a POST to /quit, ends its loop.
// Both flags are atomic because they cross threads. freeTestPort() stands apart and only probes
// the same range.
struct FakePlayerServer::Impl {
  Impl(std::string version, bool answer) : version_(std::move(version)), answer_(answer), acceptor_(ioc_) {
    namespace asio = boost::asio;
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 200; ++i) {
      uint16_t p = static_cast<uint16_t>(24000 + rng() % 1000);
      boost::system::error_code ec;
      acceptor_.open(asio::ip::tcp::v4(), ec);
      acceptor_.bind({asio::ip::address_v4::loopback(), p}, ec);
      if (!ec) acceptor_.listen(16, ec);
      if (!ec) {
        port_ = p;
        break;
      }
      // The acceptor has to be closed before the next round, since open fails on one that is
      // already open.
      acceptor_.close(ec);
    }
    if (answer_) thread_ = std::thread([this] { serve(); });
  }
  ~Impl() {
    stop_ = true;
    boost::system::error_code ec;
    if (thread_.joinable()) {
      // Wake a blocking accept; the serving thread then leaves.
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::socket s(ioc);
      // After a /quit the listener may already be closed; the connect then fails into ec and the
      // join still returns.
      s.connect({boost::asio::ip::address_v4::loopback(), port_}, ec);
      thread_.join();
    }
    acceptor_.close(ec);
  }

  void serve() {
    namespace beast = boost::beast;
    namespace http = beast::http;
    while (!stop_ && !quit_) {
      boost::asio::ip::tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      // With stop_ set, the connection is the destructor's wake-up and is dropped unread.
      if (ec || stop_) return;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) continue;
      http::response<http::string_body> res;
      res.version(11);
      if (req.target() == "/ping") {
        res.result(http::status::ok);
        res.body() = "kovalendra-player " + version_;
      } else if (req.target() == "/quit" && req.method() == http::verb::post) {
        res.result(http::status::no_content);
        // Set before the 204 is written, so a client that has the reply finds quitReceived() true.
        quit_ = true;
      } else {
        res.result(http::status::not_found);
      }
      res.prepare_payload();
      http::write(sock, res, ec);
      sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  std::string version_;
  bool answer_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, quit_{false};
  std::thread thread_;
};

FakePlayerServer::FakePlayerServer(std::string version, bool answer)
    : impl_(std::make_unique<Impl>(std::move(version), answer)) {}

FakePlayerServer::~FakePlayerServer() = default;

uint16_t FakePlayerServer::port() const { return impl_->port_; }

bool FakePlayerServer::quitReceived() const { return impl_->quit_; }

uint16_t freeTestPort() {
  namespace asio = boost::asio;
  std::mt19937 rng(std::random_device{}());
  asio::io_context ioc;
  for (int i = 0; i < 500; ++i) {
    // The remainder runs from 0 to 999, so 345 gives port 24345.
    uint16_t p = static_cast<uint16_t>(24000 + rng() % 1000);
    asio::ip::tcp::acceptor a(ioc);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    a.bind({asio::ip::address_v4::loopback(), p}, ec);
    if (!ec) a.listen(1, ec);
    // The acceptor closes on return, so the port is not reserved and another program may take it
    // first.
    if (!ec) return p;
  }
  return 0;
}

}  // namespace kp::testing
