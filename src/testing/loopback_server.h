// A small HTTP server on 127.0.0.1 for client tests that need to see the
// connections themselves: every request gets the same reply on a kept-alive
// connection, and the server counts the connections it accepted. In silent
// mode it accepts connections and never says a word (a server that stalls a
// TLS handshake or a reply).
//
// Everything runs asynchronously on its own thread, so ending the server never
// waits on a client: a peer that stops reading a long body may leave a write
// pending for good, and the end closes it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kp::testing {

class LoopbackServer {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // Answers every request with the status and body; status 0: accepts
  // connections and never answers.
  LoopbackServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LoopbackServer() {
    ioc_.stop();
    thread_.join();
    // Close every socket before the io_context goes: on Windows its end
    // waits for each overlapped operation still pending, and a write to a
    // peer that stopped reading ends only when its socket is closed.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& c : open_) c->sock.close(ignored);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() {
    std::lock_guard<std::mutex> lk(mu_);
    return connections_;
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Connection {
    explicit Connection(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    boost::beast::flat_buffer buf;
    Request req;
    boost::beast::http::response<boost::beast::http::string_body> res;
  };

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

  void serve(std::shared_ptr<Connection> c) {
    namespace http = boost::beast::http;
    c->req = {};
    http::async_read(c->sock, c->buf, c->req, [this, c](boost::system::error_code ec, size_t) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(c->req);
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

}  // namespace kp::testing
