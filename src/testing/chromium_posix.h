// Test support for the display window on Linux: Debian's chromium, the
// switches the tests add to it, and ports for the workers they start.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kp::testing {

// The browser of the window tests; empty when it is not installed.
inline std::string chromiumPath() {
  const char* path = "/usr/bin/chromium";
  return ::access(path, X_OK) == 0 ? path : "";
}

// Switches for a browser under test: no sandbox for root (chromium refuses
// to start without it), and nothing that goes out to the network.
inline std::vector<std::string> chromiumTestArgs() {
  std::vector<std::string> args;
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  for (const char* a :
       {"--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-default-apps", "--disable-extensions", "--no-pings",
        "--disable-domain-reliability", "--disable-client-side-phishing-detection",
        "--password-store=basic", "--disable-gpu"})
    args.push_back(a);
  return args;
}

// A free port in 22000..22999, the range of the window tests' workers.
inline uint16_t windowTestPort() {
  std::random_device rd;
  for (int i = 0; i < 200; ++i) {
    uint16_t port = static_cast<uint16_t>(22000 + rd() % 1000);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  return 0;
}

}  // namespace kp::testing
