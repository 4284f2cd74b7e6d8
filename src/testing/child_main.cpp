// A small program that the tests start as a child process: it answers
// "--selfcheck" with what the test asks for, starts an independent copy of
// itself, or marks that it is alive.
//
//   --selfcheck          prints $KP_CHILD_SELFCHECK ("hang": never ends)
//   spawn <file>         starts "<self> mark <file>" detached, then exits
//   mark <file>          writes <file>.started, waits 2 s, writes <file>
//   sleep <ms>           sleeps, then exits
//   env <name>...        prints "<name>=<value>" (or "<name> unset") for each,
//                        then "cwd=<working folder>", a line each
//   hold <MiB> <ms>      writes that much memory, keeps it while it sleeps
//   stderr <n> <last>    writes n bytes of numbered lines and then the line
//                        <last> to its error stream, then exits with 3
//
// Started with browser arguments (the first one "--user-data-dir=...") it
// stands in for a browser that never shows the page, doing what the extra
// arguments at the end say, in order:
//   --say=<text>         writes the text and a line break to its error stream
//   --stay=<ms>          sleeps
//   --grow=<MiB>         writes that much more memory every 100 ms, up to
//                        512 MiB, and stays until it is killed
// and then exits with 1.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/probes.h"
#include "base/fs.h"
#include "platform/os.h"

namespace {

void writeMark(const std::string& path) {
  std::ofstream(kp::fsPath(path), std::ios::binary) << "alive";
}

void writeErr(const std::string& text) { (void)kp::os::writeStderr(text.data(), text.size()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = kp::os::processArgs(argc, argv);
  if (args.empty()) return 2;
  if (args[0] == "--selfcheck") {
    auto reply = kp::os::getEnv("KP_CHILD_SELFCHECK").value_or("");
    if (reply == "hang") std::this_thread::sleep_for(std::chrono::minutes(5));
    if (!reply.empty()) kp::os::writeStdout(reply.data(), reply.size());
    return 0;
  }
  if (args[0] == "spawn" && args.size() == 2) {
    kp::ProbeTimings t;
    t.spawnAttempts = 1;
    auto s = kp::spawn(kp::os::executablePath(), {"mark", args[1]}, t);
    return s ? 0 : 1;
  }
  if (args[0] == "mark" && args.size() == 2) {
    writeMark(args[1] + ".started");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    writeMark(args[1]);
    return 0;
  }
  if (args[0] == "stderr" && args.size() == 3) {
    size_t n = std::stoul(args[1]);
    std::string filler;
    for (int i = 0; filler.size() < n; ++i) filler += "line " + std::to_string(i) + "\n";
    filler.resize(n);
    if (n > 0) filler.back() = '\n';
    writeErr(filler + args[2] + "\n");
    return 3;
  }
  if (args[0].rfind("--user-data-dir=", 0) == 0) {
    for (const auto& a : args) {
      if (a.rfind("--say=", 0) == 0) writeErr(a.substr(6) + "\n");
      if (a.rfind("--stay=", 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a.substr(7))));
      if (a.rfind("--grow=", 0) == 0) {
        const size_t step = static_cast<size_t>(std::stoi(a.substr(7))) << 20;
        std::vector<std::vector<char>> held;
        for (;;) {
          if (held.size() * step < (size_t{512} << 20)) {
            held.emplace_back(step);
            for (size_t i = 0; i < step; i += 4096) held.back()[i] = static_cast<char>(i / 4096);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    }
    return 1;
  }
  if (args[0] == "hold" && args.size() == 3) {
    // Holds that many MiB of written memory, then sleeps.
    std::vector<char> block(static_cast<size_t>(std::stoi(args[1])) << 20);
    for (size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[2])));
    return block[4096] == 1 ? 3 : 0;
  }
  if (args[0] == "env") {
    std::string text;
    for (size_t i = 1; i < args.size(); ++i) {
      auto v = kp::os::getEnv(args[i]);
      text += v ? args[i] + "=" + *v + "\n" : args[i] + " unset\n";
    }
    text += "cwd=" + kp::pathUtf8(std::filesystem::current_path()) + "\n";
    kp::os::writeStdout(text.data(), text.size());
    return 0;
  }
  if (args[0] == "sleep" && args.size() == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[1])));
    return 0;
  }
  return 2;
}
