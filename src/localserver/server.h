// The worker's HTTP server on the loopback interface: the player page, the
// state document, the cached videos and the page's commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"

namespace kp {

struct App;

// A TCP listener on 127.0.0.1, opened by the worker before anything else.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting, ends the open connections and makes serve() return.
  // Thread-safe; calling it again does nothing.
  void close();
  // The bound port.
  uint16_t port() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a TCP listener on 127.0.0.1:<port>. A port outside 1..65535 fails
// ("listen tcp 127.0.0.1:70000: invalid port"); so does a port that another
// socket holds, with the system's error.
Result<std::unique_ptr<Listener>> listenLoopback(int64_t port);

// Serves every route on the listener until it is closed. Any other serving
// error is logged ("локальный сервер остановлен: %v") and ends serving.
void serve(App& app, Listener& listener);

namespace localserver {

struct ServeOptions {
  // Time allowed for a request's header, from the connection's start or from
  // the first byte of a later request on it.
  std::chrono::milliseconds headerTimeout{10000};
  // Threads that run the connections, each with its own share of them.
  int threads = 2;
  // Open connections beyond which a new one makes the server close the
  // connection that has idled longest between requests. 0: taken from the
  // process's limit of open files, with room left for everything else; no
  // limit where the system sets none.
  size_t maxConnections = 0;
};

// The connection limit for a limit of open files (0: none).
size_t connectionLimitFor(int64_t openFiles);

void serve(App& app, Listener& listener, const ServeOptions& options);

// A listener on a port that the system picks (tests, benchmarks).
Result<std::unique_ptr<Listener>> listenLoopbackAnyPort();

}  // namespace localserver

}  // namespace kp
