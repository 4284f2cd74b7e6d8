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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kp::testing {

class LoopbackServer {
 public:
  // A request as it came in.
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // The first header of that name (case-insensitive); nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
  };

  // Answers every request with the status and body; status 0: accepts
  // connections and never answers.
  LoopbackServer(int status, std::string body);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const;
  int connections();
  std::vector<Request> requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kp::testing
