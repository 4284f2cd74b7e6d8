// Small operations shared by the guardian, installation, uninstall and the
// worker: file identity, probes of the worker's loopback port, the removal of
// the reset arguments and the start of an independent copy of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kp {

// The waits of the probes; tests shorten them.
struct ProbeTimings {
  std::chrono::milliseconds stoppedStep{300};  // between two tests of waitStopped
  int spawnAttempts = 10;
  std::chrono::milliseconds spawnPause{1000};  // after every failed attempt
};

// Whether both paths can be examined and name the same file, however they
// are written.
bool sameFile(const std::string& a, const std::string& b);

// Whether exe is the installed copy <dataDir>/app/<executable name>.
bool isInstalledCopy(const std::string& exe, const std::string& dataDir);

// Whether a player's worker answers GET /ping on the loopback port.
bool ping(int64_t port);

// The version that the player answering GET /ping on the port reports; empty
// when no player answers (or it names no version).
std::string pingVersion(int64_t port);

// Whether a live listener holds 127.0.0.1:port (or the port cannot be used
// at all). Connections that only linger after an earlier exchange do not
// count.
bool portBusy(int64_t port);

// Whether a connection to 127.0.0.1:port is accepted within a second: some
// program listens there.
bool somethingListens(int64_t port);

// Asks the worker on the port to stop; every error is ignored.
void requestQuit(int64_t port);

// Waits until the port is free; true when it became free before the timeout.
bool waitStopped(int64_t port, std::chrono::milliseconds timeout, const ProbeTimings& t = {});

// The arguments without those that ask for a reset: "-reset" or "--reset",
// bare or with any value that the option parser takes as true.
std::vector<std::string> dropResetArgs(const std::vector<std::string>& args);

// Starts path with the arguments as an independent process, retrying after
// failures; after the last failed attempt logs it and returns the error.
Status spawn(const std::string& path, const std::vector<std::string>& args,
             const ProbeTimings& t = {});

}  // namespace kp
