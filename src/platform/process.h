// Running another program and collecting what it prints.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kp::os {

struct RunOptions {
  // Environment changes for the child: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  std::string workDir;  // empty: the caller's
  std::chrono::milliseconds timeout{20000};
  std::string stdinData;  // written to the child's standard input, then closed
};

struct RunResult {
  int exitCode = -1;
  bool timedOut = false;  // the child was killed at the time limit
  std::string out;
  std::string err;
};

// Runs the program hidden (no window, no console) with the arguments, waits
// for it (killing it at the time limit) and returns its exit code and output.
Result<RunResult> runCaptured(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& opts = {});

// Quotes one argument for a Windows command line (the rules CommandLineToArgvW
// undoes). Exposed for tests; used on every system that needs it.
std::string quoteWindowsArg(const std::string& arg);

}  // namespace kp::os

namespace kp::os {

// Starts the program with the arguments as a process of its own that outlives
// the caller: detached from the caller's console and process group, standard
// streams on the null device, never waited for (nothing is left to reap).
// One attempt; the error says why the program could not be started.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace kp::os
