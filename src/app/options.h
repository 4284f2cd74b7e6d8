// The options of the command line, as the process entry parsed them.
#pragma once

#include <cstdint>
#include <string>

namespace kp {

struct options {
  std::string server;
  std::string dataDir;
  bool noBrowser = false;
  bool windowed = false;
  bool reset = false;
  bool noAutostart = false;
  bool portable = false;
  int64_t port = 0;
  bool worker = false;
  bool selfcheck = false;
  bool uninstall = false;
  std::string updateURL;
};

}  // namespace kp
