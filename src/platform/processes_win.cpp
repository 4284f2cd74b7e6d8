#include <windows.h>
// After windows.h:
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/handle_win.h"
#include "platform/launch.h"
#include "platform/os.h"
#include "platform/output_tail.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/wide_win.h"

namespace kp::os {

namespace {

// A program of the system folder, named by its full path: a bare name would
// also be looked for in the working folder.
std::string systemProgram(const wchar_t* below) {
  wchar_t dir[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return narrow(std::wstring(dir, n) + L"\\" + below);
}

using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

NtQueryInformationProcessFn ntQueryInformationProcess() {
  static NtQueryInformationProcessFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtQueryInformationProcessFn>(
                       reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")))
                 : nullptr;
  }();
  return fn;
}

constexpr ULONG kProcessCommandLineInformation = 60;
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);

}  // namespace

// ---- ChildProcess -----------------------------------------------------------

namespace {

// Reads a child's error pipe until every writer has closed it or it is told
// to stop, keeping its last bytes. An anonymous pipe offers no wait that a
// stop could end, so it looks for data every 100 ms.
class ErrorReader {
 public:
  // Takes over the read end of the child's error pipe.
  static std::unique_ptr<ErrorReader> start(HANDLE pipe, size_t limit) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop) {
      CloseHandle(pipe);
      return nullptr;
    }
    auto r = std::unique_ptr<ErrorReader>(new ErrorReader(pipe, stop, limit));
    r->thread_ = std::thread([r = r.get()] { r->run(); });
    return r;
  }
  ~ErrorReader() {
    SetEvent(stop_.h);
    thread_.join();
  }
  std::string text() const { return tail_.text(); }
  // Once the child has ended: looks more often and waits up to the limit
  // for what is still in the pipe (the reading ends when every writer has
  // closed it; a descendant that still holds it is not waited for longer).
  void finish(DWORD limitMs) {
    hurry_ = true;
    WaitForSingleObject(done_.h, limitMs);
  }

 private:
  ErrorReader(HANDLE pipe, HANDLE stop, size_t limit)
      : pipe_(pipe), stop_(stop), done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), tail_(limit) {}
  void run() {
    read();
    if (done_.valid()) SetEvent(done_.h);
  }
  void read() {
    char buf[4096];
    DWORD pause = 0;
    while (WaitForSingleObject(stop_.h, pause) != WAIT_OBJECT_0) {
      DWORD avail = 0;
      if (!PeekNamedPipe(pipe_.h, nullptr, 0, nullptr, &avail, nullptr)) return;  // writers gone
      pause = avail > 0 ? 0 : hurry_ ? 10 : 100;
      if (avail == 0) continue;
      DWORD got = 0;
      if (!ReadFile(pipe_.h, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0)
        return;
      tail_.append(buf, got);
    }
  }

  Handle pipe_;
  Handle stop_;
  Handle done_;
  std::atomic<bool> hurry_{false};
  OutputTail tail_;
  std::thread thread_;
};

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  std::unique_ptr<ErrorReader> errors;
};

Result<ChildProcess> ChildProcess::start(const std::string& program,
                                         const std::vector<std::string>& args,
                                         size_t errorTailBytes) {
  // Standard streams on the null device, or the error stream to a pipe that
  // the reader below drains; no other handle of this process reaches the
  // program.
  LaunchOptions lo;
  lo.args = args;
  lo.err.pipe = errorTailBytes > 0;
  auto started = launch(program, lo);
  if (!started) return Error{"start " + program + ": " + started.error().message};
  ChildProcess c;
  c.impl_ = std::make_unique<Impl>();
  c.impl_->process = reinterpret_cast<HANDLE>(started->process.release());
  c.pid_ = started->pid;
  if (started->err.valid())
    c.impl_->errors =
        ErrorReader::start(reinterpret_cast<HANDLE>(started->err.release()), errorTailBytes);
  return c;
}

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  if (WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT) TerminateProcess(impl_->process, 1);
  CloseHandle(impl_->process);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : impl_(std::move(other.impl_)), pid_(other.pid_) {
  other.pid_ = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    impl_ = std::move(other.impl_);
    pid_ = other.pid_;
    other.pid_ = 0;
  }
  return *this;
}

bool ChildProcess::waitExit(std::chrono::milliseconds limit) {
  if (!impl_) return true;
  return WaitForSingleObject(impl_->process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

void ChildProcess::killTree() {
  if (!impl_) return;
  // The handle keeps the identifier from being given to another process, but
  // an ended process has no tree left to end.
  if (WaitForSingleObject(impl_->process, 0) != WAIT_TIMEOUT) return;
  os::killTree(pid_);
  TerminateProcess(impl_->process, 1);
}

std::string ChildProcess::errorTail() const {
  if (!impl_ || !impl_->errors) return std::string();
  // What an ended program wrote last may still be in the pipe.
  if (WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0) impl_->errors->finish(500);
  return impl_->errors->text();
}

// ---- the process list -----------------------------------------------------

Result<std::vector<ProcessEntry>> listProcesses() {
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return Error{"process snapshot: " + winErrorText(GetLastError())};
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap.h, &e); more; more = Process32NextW(snap.h, &e))
    out.push_back({static_cast<int64_t>(e.th32ProcessID), narrow(e.szExeFile)});
  return out;
}

namespace {

// The text of a counted UTF-16 string record in another process's memory.
std::string readRemoteText(HANDLE proc, uintptr_t record) {
  struct {
    uint16_t length;
    uint16_t maximum;
    uint32_t pad;
    uint64_t chars;
  } text{};
  SIZE_T got = 0;
  if (!ReadProcessMemory(proc, reinterpret_cast<void*>(record), &text, sizeof text, &got) ||
      got != sizeof text)
    return {};
  std::wstring out(text.length / 2, L'\0');
  if (!out.empty() && (!ReadProcessMemory(proc, reinterpret_cast<void*>(text.chars), out.data(),
                                          out.size() * sizeof(wchar_t), &got) ||
                       got != out.size() * sizeof(wchar_t)))
    return {};
  return narrow(out);
}

// The command line from the process's own parameters block, for systems
// whose NtQueryInformationProcess does not know the command-line class
// (before Windows 8.1, and wine).
std::string commandLineFromPeb(int64_t pid) {
  Handle proc(
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
  if (!proc.valid()) return {};
  struct {
    LONG exitStatus;
    uint64_t peb;
    uint64_t affinity;
    LONG basePriority;
    uint64_t pid;
    uint64_t parent;
  } basic{};
  ULONG got = 0;
  if (ntQueryInformationProcess()(proc.h, 0 /* ProcessBasicInformation */, &basic, sizeof basic,
                                  &got) != 0 ||
      !basic.peb)
    return {};
  // 64-bit layouts: PEB.ProcessParameters at 0x20, and in the parameters
  // block CommandLine at 0x70.
  uint64_t params = 0;
  SIZE_T read = 0;
  if (!ReadProcessMemory(proc.h, reinterpret_cast<void*>(basic.peb + 0x20), &params, sizeof params,
                         &read) ||
      !params)
    return {};
  return readRemoteText(proc.h, static_cast<uintptr_t>(params + 0x70));
}

}  // namespace

std::string processCommandLine(int64_t pid) {
  if (pid <= 0) return {};
  auto query = ntQueryInformationProcess();
  if (!query) return {};
  Handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!proc.valid()) return {};
  constexpr size_t kSize = 65536;
  std::vector<unsigned char> buf(kSize);
  ULONG got = 0;
  LONG status =
      query(proc.h, kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(kSize), &got);
  if (status == kStatusInvalidInfoClass) return commandLineFromPeb(pid);
  if (status != 0) return {};
  // A counted UTF-16 string record: length in bytes, maximum length, pointer.
  uint16_t length = 0;
  std::memcpy(&length, buf.data(), sizeof length);
  uintptr_t chars = 0;
  std::memcpy(&chars, buf.data() + 8, sizeof chars);
  uintptr_t begin = reinterpret_cast<uintptr_t>(buf.data());
  size_t offset = 16;
  if (chars >= begin && chars - begin + length <= kSize) {
    offset = chars - begin;
  } else if (static_cast<size_t>(length) + 16 > kSize) {
    return {};
  }
  std::wstring text(length / 2, L'\0');
  std::memcpy(text.data(), buf.data() + offset, text.size() * sizeof(wchar_t));
  return narrow(text);
}

std::string searchPath(const std::string& name) {
  if (name.empty() || name.find_first_of("\\/") != std::string::npos) return {};
  std::string path = getEnv("PATH").value_or("");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t semi = path.find(';', pos);
    if (semi == std::string::npos) semi = path.size();
    std::string dir = path.substr(pos, semi - pos);
    pos = semi + 1;
    bool absolute = dir.size() > 2 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/');
    if (!absolute) continue;
    std::string file = dir + "\\" + name;
    DWORD attr = GetFileAttributesW(widen(file).c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY)) return file;
  }
  return {};
}

void killTree(int64_t root) {
  if (root <= 0) return;
  // Every member is held open until the end, so that no identifier in the
  // tree passes to another process meanwhile; a link counts only when the
  // child was created after its parent (an older process merely reuses a
  // dead parent's identifier). Windows cannot stop a tree as a whole: each
  // pass ends what it found and reads the list again, until a pass finds
  // nothing new.
  auto created = [](HANDLE h) {
    FILETIME c{}, x{}, k{}, u{};
    if (!GetProcessTimes(h, &c, &x, &k, &u)) return uint64_t{0};
    return (uint64_t{c.dwHighDateTime} << 32) | c.dwLowDateTime;
  };
  struct Member {
    DWORD pid;
    uint64_t created;
    Handle handle;
  };
  std::vector<std::unique_ptr<Member>> tree;
  auto known = [&](DWORD pid) {
    return std::any_of(tree.begin(), tree.end(), [&](const auto& m) { return m->pid == pid; });
  };
  auto add = [&](DWORD pid, uint64_t notBefore) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return;
    uint64_t c = created(h);
    if (c < notBefore) {
      CloseHandle(h);
      return;
    }
    tree.push_back(std::unique_ptr<Member>(new Member{pid, c, Handle(h)}));
  };
  add(static_cast<DWORD>(root), 0);
  if (tree.empty()) return;
  size_t ended = 0;
  for (int pass = 0; pass < 5; ++pass) {
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    std::vector<std::pair<DWORD, DWORD>> links;  // parent, child
    if (snap.valid()) {
      PROCESSENTRY32W e{};
      e.dwSize = sizeof e;
      for (BOOL more = Process32FirstW(snap.h, &e); more; more = Process32NextW(snap.h, &e))
        if (e.th32ProcessID != 0) links.emplace_back(e.th32ParentProcessID, e.th32ProcessID);
    }
    for (size_t i = 0; i < tree.size(); ++i)
      for (auto [parent, child] : links)
        if (parent == tree[i]->pid && child != parent && !known(child))
          add(child, tree[i]->created);
    if (pass > 0 && tree.size() == ended) break;
    for (; ended < tree.size(); ++ended) TerminateProcess(tree[ended]->handle.h, 1);
  }
}

bool terminateProcess(int64_t pid) {
  if (pid <= 0) return false;
  Handle proc(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!proc.valid()) return false;
  return TerminateProcess(proc.h, 1) != 0;
}

void stopProcessesByCommandLine(const std::string& text, std::chrono::milliseconds limit) {
  std::string powershell = systemProgram(L"WindowsPowerShell\\v1.0\\powershell.exe");
  if (powershell.empty()) return;
  RunOptions o;
  o.env["EKR_PROFILE"] = text;
  o.timeout = limit;
  (void)runCaptured(powershell,
                    {"-NoProfile", "-NonInteractive", "-Command",
                     "Get-CimInstance Win32_Process | Where-Object { $_.CommandLine -and "
                     "$_.CommandLine.Contains($env:EKR_PROFILE) } | ForEach-Object { Stop-Process "
                     "-Id $_.ProcessId -Force -ErrorAction SilentlyContinue }"},
                    o);
}

}  // namespace kp::os
