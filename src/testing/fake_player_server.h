// A stand-in for a running player's worker on a loopback port in the
// 24000-24999 range: answers GET /ping with "kovalendra-player <version>" and
// POST /quit with 204, after which it stops listening. With answer set to
// false it only holds the port, as a program that is not a player would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kp::testing {

class FakePlayerServer {
 public:
  explicit FakePlayerServer(std::string version, bool answer = true);
  ~FakePlayerServer();
  FakePlayerServer(const FakePlayerServer&) = delete;
  FakePlayerServer& operator=(const FakePlayerServer&) = delete;

  uint16_t port() const;
  bool quitReceived() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port of the 24000-24999 range that nothing listens on right now.
uint16_t freeTestPort();

}  // namespace kp::testing
