// A small blocking HTTP client over 127.0.0.1 for the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace kp::testing {

struct HttpReply {
  int status = 0;  // 0: no reply
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a connection of its own; a failure leaves status 0 and says
// why in error.
HttpReply httpRequest(uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = {},
                      const std::map<std::string, std::string>& headers = {});

// Polls GET /ping until the player answers or the time is up.
bool waitForPing(uint16_t port, std::chrono::milliseconds limit);

// A port that was free a moment ago.
uint16_t freePort();

}  // namespace kp::testing
