// A child process that this process starts, waits for and, if need be, ends
// together with everything it started: the worker under the guardian.
// One implementation per system: supervised_process_posix.cpp,
// supervised_process_win.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kp::os {

// How a process ended.
struct ExitStatus {
  // It ended with an exit status. False on Linux when a signal ended it: such
  // a process has no exit status.
  bool exited = false;
  // The exit status; on Windows the whole 32-bit value (0x40010004 when the
  // system ended the process while shutting down).
  uint32_t code = 0;
  int signal = 0;  // Linux: the signal that ended it, when exited is false
};

class SupervisedProcess {
 public:
  // Starts the program with the arguments, the caller's environment and
  // working folder, and its standard streams on the null device. No creation
  // flags; the process stays this one's child.
  static Result<std::unique_ptr<SupervisedProcess>> start(const std::string& program,
                                                          const std::vector<std::string>& args);
  ~SupervisedProcess();
  SupervisedProcess(const SupervisedProcess&) = delete;
  SupervisedProcess& operator=(const SupervisedProcess&) = delete;

  int64_t pid() const;

  // Blocks until the process ends and gives how it ended; an error when the
  // wait itself failed. Call it once, from any one thread; the other members
  // may be called meanwhile from another thread.
  Result<ExitStatus> wait();

  // Asks the process to end: SIGINT on Linux. Windows has no such request for
  // a process: the call is refused with an error.
  Status interrupt();

  // Ends the process and every process it started (found through parent
  // links), at once, as long as it has not ended. On Windows the process ends
  // with status 1.
  void killTree();

  struct Impl;

 private:
  explicit SupervisedProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kp::os
