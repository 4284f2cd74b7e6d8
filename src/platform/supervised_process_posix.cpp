// The supervised child on Linux. The waiter learns of the end through
// waitid(WNOWAIT) and reaps under a lock, so a signal sent by another thread
// can never reach a process that took over the identifier.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/supervised_process.h"

extern char** environ;

namespace kp::os {

namespace {

// Parent of each process, from /proc/<pid>/stat (the field after the name,
// which ends at the last ')').
std::multimap<pid_t, pid_t> childrenByParent() {
  std::multimap<pid_t, pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid) out.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

}  // namespace

struct SupervisedProcess::Impl {
  pid_t pid = 0;
  std::mutex mu;
  bool reaped = false;
};

SupervisedProcess::SupervisedProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SupervisedProcess::~SupervisedProcess() {
  // A child that nobody waited for is reaped when it ends; never left as a zombie.
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::waitpid(impl_->pid, nullptr, WNOHANG);
}

int64_t SupervisedProcess::pid() const { return impl_->pid; }

Result<std::unique_ptr<SupervisedProcess>> SupervisedProcess::start(
    const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked, whatever this thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{"fork/exec " + program + ": " + std::strerror(rc)};
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  return std::unique_ptr<SupervisedProcess>(new SupervisedProcess(std::move(impl)));
}

Result<ExitStatus> SupervisedProcess::wait() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return Error{std::string("wait: ") + std::strerror(errno)};
  }
  std::lock_guard lock(impl_->mu);
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(impl_->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  impl_->reaped = true;
  if (got < 0) return Error{std::string("wait: ") + std::strerror(errno)};
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.exited = true;
    st.code = static_cast<uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  }
  return st;
}

Status SupervisedProcess::interrupt() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return Error{"process already finished"};
  if (::kill(impl_->pid, SIGINT) != 0) return Error{std::string("kill: ") + std::strerror(errno)};
  return {};
}

void SupervisedProcess::killTree() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return;
  // Stop the whole tree first, top down, so that nothing in it starts new
  // processes while it is being collected; then kill everything.
  ::kill(impl_->pid, SIGSTOP);
  std::set<pid_t> tree;
  for (int pass = 0; pass < 5; ++pass) {
    auto children = childrenByParent();
    size_t before = tree.size();
    std::set<pid_t> seen{impl_->pid};
    std::vector<pid_t> todo{impl_->pid};
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      auto [lo, hi] = children.equal_range(p);
      for (auto it = lo; it != hi; ++it) {
        if (!seen.insert(it->second).second) continue;
        if (tree.insert(it->second).second) ::kill(it->second, SIGSTOP);
        todo.push_back(it->second);
      }
    }
    if (tree.size() == before) break;
  }
  ::kill(impl_->pid, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

}  // namespace kp::os
