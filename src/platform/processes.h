// Other processes: starting a program for the user to see and watching it,
// the system's process list, another process's command line, and ending
// processes and process trees. One implementation per system:
// processes_posix.cpp (/proc, signals), processes_win.cpp (Toolhelp, ntdll).
// Starting goes through platform/launch.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kp::os {

// A program started by this process and owned by it until the object goes
// away. Its process identifier stays reserved for it while the object lives
// (an open handle on Windows, an unreaped child elsewhere), so the identifier
// never names an unrelated process that took it over.
class ChildProcess {
 public:
  // Starts the program with the arguments as a plain, visible program: its
  // standard streams go to the null device and it inherits no handle or
  // descriptor of this process (no sockets, no files, no pipes). On Linux a
  // program named without a folder is looked up with searchPath.
  //
  // With errorTailBytes above 0 its error stream goes to a pipe instead, which
  // a thread of this object reads all the time (the program never blocks on
  // it), keeping only the last errorTailBytes bytes for errorTail().
  static Result<ChildProcess> start(const std::string& program,
                                    const std::vector<std::string>& args,
                                    size_t errorTailBytes = 0);

  ChildProcess();
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t pid() const { return pid_; }
  // Waits up to the duration for the process to end; true once it has ended.
  // Safe to call from another thread than the one that kills it.
  bool waitExit(std::chrono::milliseconds limit);
  // Ends the process and all its descendants, and then the process itself,
  // as long as it has not ended yet.
  void killTree();
  // The last bytes the program (and whatever it started with the same error
  // stream) has written to its error stream so far; empty when the stream
  // was not kept.
  std::string errorTail() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int64_t pid_ = 0;
};

// One running process: its identifier and the base name of its executable
// ("chrome.exe" on Windows, "chromium" elsewhere).
struct ProcessEntry {
  int64_t pid = 0;
  std::string exeName;
};

// All processes of the system, or an error when the list cannot be taken.
Result<std::vector<ProcessEntry>> listProcesses();

// Another process's command line (its arguments joined by spaces on Linux);
// empty when it cannot be read.
std::string processCommandLine(int64_t pid);

// The first executable file of that name in the folders that PATH lists.
// Empty and relative entries are skipped: they name the working folder, where
// anyone may have put a program of that name. Empty when there is none.
std::string searchPath(const std::string& name);

// Ends the process with the identifier and all its descendants, found
// through the parent links: the one tree kill that every owner of a process
// uses. Linux: the tree is stopped (SIGSTOP) top down while it is collected,
// then everything gets SIGKILL. Windows: each member is held open and ended
// (exit code 1), and the list is read again until nothing new turns up; a
// child counts only when it was created after its parent. The outcome is
// ignored.
void killTree(int64_t pid);

// Ends one process at once (exit code 1 on Windows, SIGKILL elsewhere). False
// when the process cannot be opened or signalled.
bool terminateProcess(int64_t pid);

// The fallback when the process list cannot be taken: stops every process
// whose command line contains the text. Windows: a hidden PowerShell script
// that gets the text only through the environment variable EKR_PROFILE,
// killed after the time limit; elsewhere nothing. The outcome is ignored.
void stopProcessesByCommandLine(const std::string& text, std::chrono::milliseconds limit);

}  // namespace kp::os
