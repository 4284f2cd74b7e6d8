// A worker process against the fake backend: it pairs, downloads, lists the
// items in /state, and keeps its data when the backend goes away.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <future>
#include <random>

#include "base/json.h"
#include "platform/process.h"
#include "testing/backend_fixture.h"
#include "testing/http_client.h"
#include "testing/testutil.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::httpRequest;
using testing::readText;
using testing::TempDir;

// A free port in 21000-21999.
uint16_t workerPort() {
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(21000, 21999)(rng));
    // The acceptor's constructor opens, binds and listens, and throws if the port is taken; the
    // catch then moves on to another random port.
    try {
      boost::asio::io_context ioc;
      boost::asio::ip::tcp::acceptor a(
          ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
      // Returning destroys the acceptor, which releases the port for the worker.
      return port;
    } catch (...) {
    }
  }
  // Zero means that 200 tries found nothing; the caller must check for it.
  return 0;
}

json::Value stateOf(uint16_t port) {
  // A body that does not parse becomes an empty object, so a polling caller sees no items and
  // tries again.
  Result<json::Value> v = json::parse(httpRequest(port, "GET", "/state").body);
  return v ? *v : json::Value::object();
}

TEST(WorkerBackend, PairsDownloadsAndKeepsPlayingWithoutTheBackend) {
  testing::FakeBackend be;
  TempDir data, keys;
  // Different lengths, so one file stored or served in place of the other cannot pass the
  // comparisons.
  std::string a = testing::bytesOf(200000, 1), b = testing::bytesOf(150000, 2);
  be.putFile("/media/a.mp4", a);
  be.putFile("/media/b.mp4", b);
  be.setPlaylist("POINT-1", R"({"videos":[)"
                            R"({"id":1,"filename":"a.mp4","label":"Первый","order_index":1,"url":"/media/a.mp4"},)"
                            R"({"id":2,"filename":"b.mp4","label":"Второй","order_index":2,"url":"/media/b.mp4"}]})");
  uint16_t port = workerPort();
  ASSERT_NE(port, 0);
  os::RunOptions o;
  o.env = {{"XDG_CONFIG_HOME", keys.str()}, {"DISPLAY", std::nullopt},
           {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}};
  // Longer than the waits below put together: 30 + 40 + 10 + 20 = 100 s at their limits.
  o.timeout = 120s;
  std::vector<std::string> args = {"-worker", "-no-browser", "-data-dir", data.str(),
                                   "-port", std::to_string(port), "-server", be.url()};
  // runCaptured returns only when the worker has ended, hence the separate thread. If an ASSERT
  // leaves the test early, the future's destructor still waits for that thread, while args and o
  // are alive because they were declared first.
  auto proc = std::async(std::launch::async, [&] { return os::runCaptured(testing::playerExe(), args, o); });
  ASSERT_TRUE(testing::waitForPing(port, 30s));

  json::Value st = stateOf(port);
  std::string code = st.value("pairing_code", "");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(st.value("server", ""), be.url());
  // The playlist was stored under this same point code beforehand, so the first sync after pairing
  // already finds both videos.
  be.claim(code, "POINT-1", "tok-e2e");

  // Pairing checks every 5 s; the first sync follows the binding at once.
  EXPECT_TRUE(eventually([&] { return stateOf(port)["items"].size() == 2; }, 40s));
  st = stateOf(port);
  EXPECT_EQ(st["paired"], true);
  EXPECT_EQ(st["location_code"], "POINT-1");
  EXPECT_EQ(st["online"], true);
  EXPECT_EQ(st["last_error"], "");
  EXPECT_EQ(st["items"][0]["label"], "Первый");
  std::string videos = data.file("videos");
  // The playlist entries carry no hash, and the stored name shows it: id 1 becomes 1_nohash.mp4.
  EXPECT_EQ(readText(joinPath(videos, "1_nohash.mp4")), a);
  EXPECT_EQ(readText(joinPath(videos, "2_nohash.mp4")), b);
  auto served = httpRequest(port, "GET", st["items"][1]["src"].get<std::string>());
  EXPECT_EQ(served.body, b);
  // The state answers before the pass has saved the playlist beside it.
  EXPECT_TRUE(eventually(
      [&] { return readText(data.file("playlist.json")).find("\"id\": 2") != std::string::npos; }, 10s));
  // Kept to compare with the file once the backend is gone.
  std::string playlist = readText(data.file("playlist.json"));

  // The backend goes away; a wake-up (the same server set again) makes the
  // worker notice at once.
  be.stop();
  auto setup = httpRequest(port, "POST", "/setup", std::string(R"({"server":")") + be.url() + "\"}",
                           {{"Content-Type", "application/json"}});
  EXPECT_EQ(setup.status, 200) << setup.body;
  EXPECT_TRUE(eventually([&] { return stateOf(port)["last_error"] == "Нет связи с сервером"; }, 20s))
      << readText(data.file("player.log"));
  // A failed sync must not pass for an empty playlist: both items stay listed, and the video and
  // the saved playlist stay byte for byte the same.
  st = stateOf(port);
  EXPECT_EQ(st["online"], false);
  EXPECT_EQ(st["items"].size(), 2u);
  EXPECT_EQ(readText(joinPath(videos, "1_nohash.mp4")), a);
  EXPECT_EQ(readText(data.file("playlist.json")), playlist);

  httpRequest(port, "POST", "/quit");
  // Blocks until the process has exited, so it has to come after the quit request; the log is read
  // after it, when the worker can add no more lines.
  auto r = proc.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitCode, 0);
  std::string log = readText(data.file("player.log"));
  EXPECT_NE(log.find("сопряжение выполнено, точка: POINT-1"), std::string::npos);
  EXPECT_NE(log.find("нет связи с сервером: "), std::string::npos);
}

}  // namespace
}  // namespace kp
