// Serves a data folder on 127.0.0.1 the way the worker does, without the
// worker's other tasks: for measuring the local server alone.
//
//   server_driver <data folder> <port>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "app/config.h"
#include "localserver/server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <data folder> <port>\n", argv[0]);
    return 2;
  }
  auto listener = kp::listenLoopback(std::atoll(argv[2]));
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().message.c_str());
    return 3;
  }
  auto app = kp::newApp(argv[1], kp::Config{});
  kp::serve(*app, **listener);
  return 0;
}
