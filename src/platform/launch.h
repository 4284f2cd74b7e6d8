// Starting another program: the one place where this code makes a process.
// Every start (a program run for its output, a detached copy of ourselves,
// the browser, the worker under the guardian) goes through launch() with its
// options; only the descriptors or handles named there reach the child. One
// implementation per system: launch_posix.cpp (fork and exec, the exec error
// carried back through a close-on-exec pipe), launch_win.cpp (CreateProcessW
// with an explicit list of inherited handles).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kp::os {

// A file descriptor (Linux) or a handle (Windows), as a number.
using NativeHandle = intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// Owns one native descriptor or handle and closes it when it goes away.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(NativeHandle h) : h_(h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  NativeHandle get() const { return h_; }
  bool valid() const { return h_ != kNoHandle; }
  NativeHandle release() {
    NativeHandle h = h_;
    h_ = kNoHandle;
    return h;
  }
  void reset();

 private:
  NativeHandle h_ = kNoHandle;
};

enum class LaunchMode {
  // A child of this process that the caller waits for: through the process
  // handle on Windows; on Linux the caller reaps the identifier.
  Attached,
  // A process of its own that outlives the caller: a session of its own
  // behind a double fork on Linux (adopted by init, nothing left to reap),
  // detached from the console with a process group of its own on Windows.
  Detached,
};

// One standard stream of the child: the null device, unless a pipe is asked
// for (its other end comes back in Launched) or a descriptor or handle of the
// caller's is given (the caller keeps it).
struct LaunchStream {
  bool pipe = false;
  NativeHandle handle = kNoHandle;
};

struct LaunchOptions {
  std::vector<std::string> args;  // after the program's own name
  std::string argv0;              // the program's own name for it; empty: the path given
  // Environment changes for the child: a value sets, nullopt removes; the
  // rest is the caller's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string workDir;  // empty: the caller's
  LaunchMode mode = LaunchMode::Attached;
  LaunchStream in, out, err;
  // Further descriptors the child keeps under their own numbers (Linux, 3
  // and above) or handles it inherits (Windows). Nothing else of this process
  // reaches the child.
  std::vector<NativeHandle> inherit;
  // A process group of its own (Linux: setpgid; Windows:
  // CREATE_NEW_PROCESS_GROUP). Detached starts always have one.
  bool newProcessGroup = false;
  // Windows: no window and no console (CREATE_NO_WINDOW, SW_HIDE). Nothing
  // elsewhere.
  bool hidden = false;
  // Linux: the child is killed when the thread that started it ends
  // (PR_SET_PDEATHSIG), for helpers that must never outlive a test. Attached
  // starts only; nothing on Windows.
  bool dieWithParent = false;
};

struct Launched {
  // The process identifier. Attached on Linux: a child that the caller must
  // reap. Detached: for information only, the process is not ours.
  int64_t pid = 0;
  OwnedHandle process;       // Windows: the process handle; elsewhere none
  OwnedHandle in, out, err;  // this side of the pipes that were asked for
};

// Starts the program (a path; no search) with the options. The child starts
// with no signal blocked and every signal at its default action (Linux). The
// error says why it could not be started: for a program that cannot be
// executed just the system's words ("No such file or directory").
Result<Launched> launch(const std::string& program, const LaunchOptions& opts);

}  // namespace kp::os
