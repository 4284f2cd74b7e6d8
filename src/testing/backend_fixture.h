// A worker App in a fresh data folder, the log captured, the backend waits
// shortened, and a fake backend to talk to.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "backend/download.h"
#include "backend/sync.h"
#include "backend/timings.h"
#include "platform/log.h"
#include "platform/os.h"
#include "testing/fake_backend.h"
#include "testing/log_capture.h"
#include "testing/testutil.h"

namespace kp::testing {

// Polls until the condition holds or the time is up.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      savedEnv_.push_back({n, os::getEnv(n)});
      os::setEnv(n, std::nullopt);
    }
    savedEnv_.push_back({"XDG_CONFIG_HOME", os::getEnv("XDG_CONFIG_HOME")});
    os::setEnv("XDG_CONFIG_HOME", keys_.str());
    std::filesystem::create_directories(fsPath(videos()));
    timings.noServerWait = std::chrono::seconds(30);
    timings.pairWait = std::chrono::milliseconds(50);
    timings.failWait = std::chrono::milliseconds(50);
    // Long enough for a handful of steps on a loaded machine (and under wine).
    timings.registrationFresh = std::chrono::milliseconds(2000);
    timings.download.stall = std::chrono::milliseconds(300);
    timings.download.headerWait = std::chrono::seconds(5);
    timings.download.progressEvery = std::chrono::milliseconds(0);
    timings.reportFirst = std::chrono::milliseconds(300);
    timings.reportEvery = std::chrono::seconds(30);
    timings.reportAfterWake = std::chrono::milliseconds(150);
    app = newApp(dir_.str(), Config{});
  }
  void TearDown() override {
    for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) os::setEnv(it->first, it->second);
  }

  // Binds the App to the fake backend with a location and token.
  void bind(const std::string& location = "LOC1", const std::string& token = "tok-1") {
    be.claim("000000", location, token);
    std::lock_guard<std::mutex> lk(app->mu);
    app->state.server = be.url();
    app->state.locationCode = location;
    app->state.deviceToken = token;
  }
  // The sync record and the download limits on the shortened waits.
  SyncEnv syncEnv() const {
    SyncEnv env = SyncEnv::production();
    env.timings = timings;
    return env;
  }
  DownloadLimits downloadLimits() const {
    DownloadLimits lim;
    lim.timings = timings.download;
    return lim;
  }
  std::string videos() const { return dir_.file("videos"); }
  std::string video(const std::string& name) const { return joinPath(videos(), name); }
  bool exists(const std::string& path) const { return std::filesystem::exists(fsPath(path)); }
  std::string lastError() {
    std::lock_guard<std::mutex> lk(app->mu);
    return app->lastError;
  }
  bool online() {
    std::lock_guard<std::mutex> lk(app->mu);
    return app->online;
  }
  std::vector<Item> items() {
    std::lock_guard<std::mutex> lk(app->mu);
    return app->items ? *app->items : std::vector<Item>{};
  }

  // The backend waits the tests run on: short ones, set before each test.
  BackendTimings timings;
  TempDir dir_;
  TempDir keys_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
  LogCapture logs;
  FakeBackend be;
  std::unique_ptr<App> app;
};

// Deterministic test bytes.
// The digest of bytes as lower-case hexadecimal, chosen by its length in
// hexadecimal digits (32: MD5, 40: SHA-1, 64: SHA-256).
inline std::string digestOf(const std::string& data, size_t hexDigits) {
  Hasher h = *newHashFor(std::string(hexDigits, '0'));
  h.write(data.data(), data.size());
  return h.hex();
}
inline std::string sha256Of(const std::string& data) { return digestOf(data, 64); }
inline std::string md5Of(const std::string& data) { return digestOf(data, 32); }

inline std::string bytesOf(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace kp::testing
