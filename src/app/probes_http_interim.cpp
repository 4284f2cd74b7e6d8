// ping and requestQuit over a plain loopback exchange limited to 1.5 s, until
// the shared short HTTP client takes them over.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>

#include "app/probes.h"

namespace kp {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// One exchange within 1.5 s; the status and at most limit bytes of the body,
// or nothing.
std::optional<std::pair<int, std::string>> exchange(int64_t port, http::verb method,
                                                    const char* target, size_t limit) {
  if (port < 1 || port > 65535) return std::nullopt;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (method == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = "{}";
    req.prepare_payload();
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  std::string body;
  bool ok = false;
  auto finish = [&] {
    body = parser.get().body().substr(0, limit);
    ok = true;
  };
  // Reads the body in small pieces and stops once enough is there.
  std::function<void()> readMore = [&] {
    if (parser.is_done() || parser.get().body().size() >= limit) return finish();
    http::async_read_some(stream, buf, parser, [&](beast::error_code ec, size_t) {
      if (ec) return finish();  // the body so far
      readMore();
    });
  };
  stream.async_connect(
      tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)),
      [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, req, [&](beast::error_code ec2, size_t) {
          if (ec2) return;
          http::async_read_header(stream, buf, parser, [&](beast::error_code ec3, size_t) {
            if (ec3) return;
            readMore();
          });
        });
      });
  ioc.run_for(std::chrono::milliseconds(1500));
  if (!ok) return std::nullopt;
  return std::make_pair(static_cast<int>(parser.get().result_int()), body);
}

}  // namespace

bool ping(int64_t port) {
  auto r = exchange(port, http::verb::get, "/ping", 64);
  return r && r->first == 200 && r->second.size() >= 17 && r->second.compare(0, 17, "kovalendra-player") == 0;
}

void requestQuit(int64_t port) { (void)exchange(port, http::verb::post, "/quit", 64); }

}  // namespace kp
