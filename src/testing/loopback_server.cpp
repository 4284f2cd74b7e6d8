// The loopback server's Beast code, compiled once here rather than in every
// test file that includes loopback_server.h.
#include "testing/loopback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace kp::testing {

struct LoopbackServer::Impl {
  using tcp = boost::asio::ip::tcp;
  using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
  struct Connection {
    explicit Connection(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    boost::beast::flat_buffer buf;
    BeastRequest req;
    boost::beast::http::response<boost::beast::http::string_body> res;
  };

  Impl(int status, std::string body) : status_(status), body_(std::move(body)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Impl() {
    ioc_.stop();
    thread_.join();
    // Close every socket before the io_context goes: on Windows its end
    // waits for each overlapped operation still pending, and a write to a
    // peer that stopped reading ends only when its socket is closed.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& c : open_) c->sock.close(ignored);
  }

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      auto c = std::make_shared<Connection>(std::move(sock));
      {
        std::lock_guard<std::mutex> lk(mu_);
        ++connections_;
        // Kept until the server ends (silent: open and unread till then).
        open_.push_back(c);
      }
      if (status_ != 0) serve(c);
      accept();
    });
  }

  // The record the tests read, copied out of Beast's request.
  static Request record(const BeastRequest& req) {
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    return r;
  }

  void serve(std::shared_ptr<Connection> c) {
    namespace http = boost::beast::http;
    c->req = {};
    http::async_read(c->sock, c->buf, c->req, [this, c](boost::system::error_code ec, size_t) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(record(c->req));
      }
      c->res = http::response<http::string_body>(static_cast<http::status>(status_), 11);
      c->res.keep_alive(c->req.keep_alive());
      c->res.body() = body_;
      c->res.prepare_payload();
      http::async_write(c->sock, c->res, [this, c](boost::system::error_code ec, size_t) {
        if (ec) return;
        if (c->res.keep_alive()) {
          serve(c);
          return;
        }
        boost::system::error_code ignored;
        c->sock.shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
  }

  int status_;
  std::string body_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  std::mutex mu_;
  int connections_ = 0;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Connection>> open_;
  std::thread thread_;
};

std::optional<std::string> LoopbackServer::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldAscii(k, name)) return v;
  return std::nullopt;
}

LoopbackServer::LoopbackServer(int status, std::string body)
    : impl_(std::make_unique<Impl>(status, std::move(body))) {}

LoopbackServer::~LoopbackServer() = default;

uint16_t LoopbackServer::port() const { return impl_->acceptor_.local_endpoint().port(); }

int LoopbackServer::connections() {
  std::lock_guard<std::mutex> lk(impl_->mu_);
  return impl_->connections_;
}

std::vector<LoopbackServer::Request> LoopbackServer::requests() {
  std::lock_guard<std::mutex> lk(impl_->mu_);
  return impl_->requests_;
}

}  // namespace kp::testing
