// The scripted stand-in for the player (tests/fixture/fake_player.cpp): a
// copy under the player's name in a folder of the test, its script and the
// record of its starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "base/fs.h"
#include "platform/names.h"
#include "testing/testutil.h"

namespace kp::testing {

// The fixture built beside the test binary.
inline std::string fakePlayerBuilt() {
  auto dir = fsPath(os::executablePath()).parent_path();
  return pathUtf8(dir / fsPath(std::string("kp_fake_player") + (names::kWindows ? ".exe" : "")));
}

// Puts a copy of the fixture at path (folders created) with the script.
inline void installFakePlayer(const std::string& path, const std::string& script) {
  std::filesystem::create_directories(fsPath(path).parent_path());
  // A copy started a moment ago may still be running (Windows keeps its
  // file busy until it has ended).
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    std::filesystem::copy_file(fsPath(fakePlayerBuilt()), fsPath(path),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::error_code ec;
  std::filesystem::permissions(fsPath(path),
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec,
                               ec);
  writeText(path + ".script", script);
}

// The starts the copy at path has recorded: "worker -a b --worker", ...
inline std::vector<std::string> fakePlayerStarts(const std::string& path) {
  std::vector<std::string> out;
  std::string text = readText(path + ".script.log");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

// When each start happened (milliseconds of the system clock), in order.
inline std::vector<int64_t> fakePlayerTimes(const std::string& path) {
  std::vector<int64_t> out;
  std::string text = readText(path + ".script.times");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    if (nl > pos) out.push_back(std::stoll(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

}  // namespace kp::testing
