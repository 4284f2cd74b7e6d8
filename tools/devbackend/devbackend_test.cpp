/*
 * Runs real backend instances in the test process and checks them over loopback HTTP, on one port
 * for the player protocol and another for the operator's forms. Each test gives its backend a
 * temporary folder, and that folder is the state both sides share: videos are put there before the
 * start, while settings.json and requests.log are read back from it directly. Playlist, media and
 * report calls need a device token, so pairing comes before them, either claimed through the
 * operator port or granted at once by auto-claim.
 */
#include "devbackend.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <sstream>

#include "testing/http_client.h"
#include "testing/testutil.h"

namespace kp::devbackend {
namespace {

using testing::httpRequest;
using testing::HttpReply;
using testing::TempDir;

// Callers pass bodies that are already percent-encoded, so %3A stands for a colon and %2F for a
// slash.
const std::map<std::string, std::string> kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// A failed start is recorded with EXPECT and returned as null, because ASSERT cannot be used in a
// function that returns a value. Callers therefore check the pointer before using it.
std::unique_ptr<DevBackend> startIn(const TempDir& dir, bool autoClaim = false) {
  Options o;
  o.dir = dir.str();
  o.autoClaim = autoClaim;
  o.quiet = true;
  auto b = DevBackend::start(o);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message);
  return b.ok() ? std::move(*b) : nullptr;
}

// The reply comes back with the redirect not followed, so a saved form shows up as 303 and a
// refused one as 400.
HttpReply op(DevBackend& b, const std::string& path, const std::string& form) {
  return httpRequest(b.operatorPort(), "POST", path, form, kForm);
}

// Parsing runs with exceptions off: a body that is not JSON gives a discarded value, which fails a
// later is_object() check instead of throwing here.
Json playlist(DevBackend& b, const std::string& token) {
  auto r = httpRequest(b.apiPort(), "GET", "/api/playlist/DEMO-1", "", {{"X-Api-Key", token}});
  EXPECT_EQ(r.status, 200) << r.body;
  return Json::parse(r.body, nullptr, false);
}

// Gives an empty string when the reply is not an object or has no token, so callers can test the
// length.
std::string pairedToken(DevBackend& b, const std::string& code) {
  auto r = httpRequest(b.apiPort(), "GET", "/api/pairing/status/" + code);
  Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("device_token", "") : "";
}

TEST(DevBackend, ClaimSettingsAndPlaylistThroughTheOperatorInterface) {
  TempDir dir;
  // Written before a.mp4, so name order differs from creation order. Its eight bytes also serve
  // the range request below.
  testing::writeText(dir.file("videos/b.mp4"), "BBBBBBBB");
  testing::writeText(dir.file("videos/a.mp4"), "abc");
  testing::writeText(dir.file("videos/c.mp4.part"), "partial");
  auto b = startIn(dir);
  ASSERT_TRUE(b);

  // The player registers; nobody has claimed it yet.
  auto reg = httpRequest(b->apiPort(), "POST", "/api/pairing/register", "pairing_code=123456&device_id=dev-1", kForm);
  ASSERT_EQ(reg.status, 200);
  // Registering succeeds before any claim, but the token is still empty.
  EXPECT_EQ(Json::parse(reg.body)["device_token"], "");
  EXPECT_NE(httpRequest(b->operatorPort(), "GET", "/").body.find("123456"), std::string::npos);

  // The operator claims it: the status check hands out the token.
  EXPECT_EQ(op(*b, "/claim", "code=123456").status, 303);
  std::string token = pairedToken(*b, "123456");
  // The token opens every player request below, so the test stops here without a full one.
  ASSERT_EQ(token.size(), 48u);

  // Days 1 to 4 and 6 are not sent at all; the check on hours[6] shows that such a day becomes an
  // empty list.
  EXPECT_EQ(op(*b, "/settings",
               "zone=Asia%2FYekaterinburg&volume=40&mute_from=22%3A00&mute_to=07%3A00&black_outside=on"
               "&hours_0=09%3A00-21%3A00&hours_5=20%3A00-02%3A00&area_on=on&area_x=10&area_y=20&area_w=640"
               "&area_h=360&area_fit=crop&area_monitor=2")
                .status,
            303);
  // Taken just before the request, so the server's clock reading may differ from it only by the
  // request time, well within five seconds.
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  Json pl = playlist(*b, token);
  ASSERT_TRUE(pl.is_object());
  EXPECT_EQ(pl["timezone"], "Asia/Yekaterinburg");
  EXPECT_NEAR(static_cast<double>(pl["server_time_ms"].get<int64_t>()), static_cast<double>(before), 5000.0);
  const Json& c = pl["config"];
  EXPECT_EQ(c["volume"], 40);
  EXPECT_EQ(c["mute_from"], "22:00");
  EXPECT_EQ(c["black_outside"], true);
  // Hours are kept in minutes from midnight: 9 * 60 = 540 and 21 * 60 = 1260.
  EXPECT_EQ(c["hours"][0], Json::parse("[[540,1260]]"));
  // An end before the start gets a day added: 02:00 is 120, and 120 + 1440 = 1560.
  EXPECT_EQ(c["hours"][5], Json::parse("[[1200,1560]]"));  // past midnight
  EXPECT_EQ(c["hours"][6], Json::array());
  EXPECT_EQ(c["area"], Json::parse(R"({"x":10,"y":20,"w":640,"h":360,"fit":"crop","monitor":2})"));
  // One accepted save in a fresh folder brings the settings version to 2.
  EXPECT_EQ(c["v"], 2);

  // Videos in name order (a partial upload left out), with SHA-256 digests.
  ASSERT_EQ(pl["videos"].size(), 2u);
  EXPECT_EQ(pl["videos"][0]["filename"], "a.mp4");
  // This is the published SHA-256 test vector for the three bytes "abc", so the expected value
  // does not depend on the backend's own hashing.
  EXPECT_EQ(pl["videos"][0]["file_hash"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(pl["videos"][1]["url"], "/media/b.mp4");

  // Media: with the token and a range; not without the token.
  auto part = httpRequest(b->apiPort(), "GET", "/media/b.mp4", "", {{"X-Api-Key", token}, {"Range", "bytes=5-"}});
  // Offsets 5 to 7 of the eight bytes remain, hence three letters and a partial-content status.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "BBB");
  EXPECT_EQ(httpRequest(b->apiPort(), "GET", "/media/b.mp4").status, 401);
  // The token is valid here, so the 404 comes from the name: an encoded slash must not lead out of
  // the videos folder.
  EXPECT_EQ(httpRequest(b->apiPort(), "GET", "/media/..%2Fstate.json", "", {{"X-Api-Key", token}}).status, 404);

  // The playlist form: b leaves the playlist, a gets a time window.
  int64_t idA = pl["videos"][0]["id"], idB = pl["videos"][1]["id"];
  // The form's field names end in the video id, so the ids are taken from the playlist instead of
  // being assumed.
  std::string a = std::to_string(idA), bb = std::to_string(idB);
  // A browser sends nothing for an unticked checkbox. Video b has seen_ but no on_, which means
  // its row was shown and switched off.
  EXPECT_EQ(op(*b, "/playlist",
               "seen_" + a + "=1&on_" + a + "=on&order_" + a + "=5&label_" + a + "=%D0%A0%D0%BE%D0%BB%D0%B8%D0%BA&start_" +
                   a + "=08%3A00&end_" + a + "=12%3A30&seen_" + bb + "=1&order_" + bb + "=1")
                .status,
            303);
  pl = playlist(*b, token);
  ASSERT_EQ(pl["videos"].size(), 1u);
  EXPECT_EQ(pl["videos"][0]["label"], "Ролик");
  EXPECT_EQ(pl["videos"][0]["time_start"], "08:00");
  EXPECT_EQ(pl["videos"][0]["time_end"], "12:30");

  // A restart on the same folder keeps the binding and the settings.
  b.reset();
  // The first instance is destroyed before this one starts, so whatever the new one knows has come
  // from the folder.
  b = startIn(dir);
  ASSERT_TRUE(b);
  pl = playlist(*b, token);
  EXPECT_EQ(pl["config"]["volume"], 40);
  EXPECT_EQ(pl["videos"].size(), 1u);
  EXPECT_EQ(httpRequest(b->apiPort(), "GET", "/api/playlist/DEMO-1", "", {{"X-Api-Key", "wrong"}}).status, 401);
}

TEST(DevBackend, BadOperatorInputChangesNothing) {
  TempDir dir;
  auto b = startIn(dir);
  ASSERT_TRUE(b);
  // One good save creates settings.json; its exact text is the baseline for every refused request
  // below.
  ASSERT_EQ(op(*b, "/settings", "volume=70").status, 303);
  std::string saved = testing::readText(dir.file("settings.json"));
  struct Case {
    const char* path;
    std::string body;
  };
  // Each entry breaks one rule, such as a volume above 100, an hour of 25, hours without minutes,
  // a fractional volume or a week with one day in it. The 8-pixel width and monitor 17 contrast
  // with the 640 and 2 accepted in the first test.
  const Case cases[] = {
      {"/settings", "volume=abc"},
      {"/settings", "volume=101"},
      {"/settings", "mute_from=25%3A00&mute_to=07%3A00"},
      {"/settings", "hours_0=9-21"},
      {"/settings", "area_on=on&area_x=0&area_y=0&area_w=8&area_h=100&area_monitor=0"},
      {"/settings", "area_on=on&area_x=0&area_y=0&area_w=100&area_h=100&area_monitor=17"},
      {"/settings", "zone=..%2F..%2Fetc"},
      {"/settings.json", R"({"volume": 50.5})"},
      {"/settings.json", R"({"hours": [[[540,1260]]]})"},
      {"/settings.json", "not json"},
      {"/claim", "code=999999"},  // never registered
  };
  for (const auto& c : cases) {
    auto r = op(*b, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(testing::readText(dir.file("settings.json")), saved) << c.body;
  }
  // Only this machine's pages, by the backend's own address.
  auto foreignHost = httpRequest(b->operatorPort(), "POST", "/settings", "volume=10",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}, {"Host", "evil.example"}});
  // The form itself is valid, so the refusal must come from the Host header. The same holds for
  // the Origin case, and the file comparison after both shows that volume=10 was not stored.
  EXPECT_EQ(foreignHost.status, 403);
  auto foreignOrigin = httpRequest(b->operatorPort(), "POST", "/settings", "volume=10",
                                   {{"Content-Type", "application/x-www-form-urlencoded"},
                                    {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreignOrigin.status, 403);
  EXPECT_EQ(testing::readText(dir.file("settings.json")), saved);
  // A hand edit that breaks the file keeps the last good settings in force.
  testing::writeText(dir.file("settings.json"), "{broken");
  // No restart happens in between: the running backend still answers 70 from the earlier save and
  // reports the problem in settings_error.
  EXPECT_EQ(b->view()["config"]["volume"], 70);
  EXPECT_NE(b->view()["settings_error"], "");
}

TEST(DevBackend, AutoClaimAndLastReportPerDevice) {
  TempDir dir;
  auto b = startIn(dir, /*autoClaim=*/true);
  ASSERT_TRUE(b);
  std::string tokens[2];
  // Registers codes 100000 and 100001. With auto-claim the token is already in the registration
  // reply, so no status request is needed.
  for (int i = 0; i < 2; ++i) {
    auto reg = httpRequest(b->apiPort(), "POST", "/api/pairing/register",
                           "pairing_code=10000" + std::to_string(i) + "&device_id=dev-" + std::to_string(i), kForm);
    Json j = Json::parse(reg.body);
    EXPECT_EQ(j["location_code"], "DEMO-1");
    tokens[i] = j["device_token"];
  }
  // Both devices belong to one location, yet each must have its own token, as reports are matched
  // to a device by it.
  ASSERT_NE(tokens[0], tokens[1]);
  EXPECT_EQ(playlist(*b, tokens[1])["location_code"], "DEMO-1");  // every device of the point

  // Two reports from the second device only: the later one, with volume 20, must replace the
  // first, and the other device must stay without any.
  for (const char* body : {R"({"now_ms":1,"state":{"volume":10}})", R"({"now_ms":2,"state":{"volume":20}})"})
    EXPECT_EQ(httpRequest(b->apiPort(), "POST", "/api/device/report", body,
                          {{"Content-Type", "application/json"}, {"X-Api-Key", tokens[1]}})
                  .status,
              200);
  EXPECT_EQ(httpRequest(b->apiPort(), "POST", "/api/device/report", "{}",
                        {{"Content-Type", "application/json"}, {"X-Api-Key", "nobody"}})
                .status,
            401);
  Json view = Json::parse(httpRequest(b->operatorPort(), "GET", "/state.json").body);
  ASSERT_EQ(view["devices"].size(), 2u);
  EXPECT_TRUE(view["devices"][0]["report"].is_null());
  EXPECT_EQ(view["devices"][1]["report"]["state"]["volume"], 20);
  // Searches the whole serialized view, so a token would be found under whatever key it appeared.
  EXPECT_EQ(view.dump().find(tokens[0]), std::string::npos);  // tokens stay out of the view
}

// Sends raw bytes on one connection and returns everything until it closes.
std::string rawExchange(uint16_t port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(sock, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  // The error_code overload keeps the expected end of stream from throwing. The requests do not
  // ask for the connection to be closed, so this relies on the server closing it after one reply;
  // otherwise the read would go on waiting.
  asio::read(sock, asio::dynamic_buffer(out), ec);  // ends at the server's close
  return out;
}

TEST(DevBackend, RequestLogCountsTheBytesOnTheWire) {
  TempDir dir;
  // A body of 5000 bytes makes the cases differ clearly in size: the range from 4000 carries 1000
  // bytes, and HEAD carries none.
  testing::writeText(dir.file("videos/a.mp4"), std::string(5000, 'v'));
  Options o;
  o.dir = dir.str();
  o.autoClaim = true;
  o.quiet = true;
  o.requestLog = dir.file("requests.log");
  auto started = DevBackend::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  // A reference into the result, which keeps owning the backend, so started must outlive b.
  auto& b = **started;
  std::string token = Json::parse(httpRequest(b.apiPort(), "POST", "/api/pairing/register",
                                              "pairing_code=222333&device_id=d", kForm)
                                      .body)["device_token"];
  ASSERT_FALSE(token.empty());

  // Kept apart from the request text so that Content-Length can be computed from it.
  const std::string form = "pairing_code=222333&device_id=dev-1";
  // The path is the one expected in the log, without the query: ?probe=1 is sent but must not be
  // recorded.
  struct Case {
    std::string request, method, path;
    int status;
  } cases[] = {
      {"POST /api/pairing/register?probe=1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
       "POST", "/api/pairing/register", 200},
      {"GET /media/a.mp4 HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + token + "\r\nRange: bytes=4000-\r\n\r\n", "GET",
       "/media/a.mp4", 206},
      {"HEAD /media/a.mp4 HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + token + "\r\n\r\n", "HEAD", "/media/a.mp4", 200},
      {"GET /media/a.mp4 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/media/a.mp4", 401},
  };
  std::vector<size_t> received;
  for (const auto& c : cases) {
    std::string reply = rawExchange(b.apiPort(), c.request);
    // Searching from position 0 for a match at 0 is a prefix test, for example for "HTTP/1.1 206
    // ".
    ASSERT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << reply.substr(0, 80);
    received.push_back(reply.size());
  }
  // The log is read only after the stop, not while the backend is running.
  b.stop();

  std::istringstream lines(testing::readText(dir.file("requests.log")));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));  // the registration that got the token
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The exchanges ran one after another, so log line i belongs to case i.
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "line " << i;
    std::istringstream f(line);
    int64_t ms = 0, in = 0, out = 0;
    std::string method, path;
    int status = 0;
    // Fields are split at whitespace, and a missing or non-numeric one fails the whole read.
    ASSERT_TRUE(f >> ms >> method >> path >> status >> in >> out) << line;
    EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(now), 10000.0) << line;
    EXPECT_EQ(method, cases[i].method) << line;
    EXPECT_EQ(path, cases[i].path) << line;
    EXPECT_EQ(status, cases[i].status) << line;
    EXPECT_EQ(in, static_cast<int64_t>(cases[i].request.size())) << line;
    // The received size includes the status line and headers, so a log that counted only bodies
    // would fail here.
    EXPECT_EQ(out, static_cast<int64_t>(received[i])) << line;
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;

  // A log that cannot be opened stops the start with a clear error.
  o.requestLog = dir.file("no-such-folder/requests.log");
  auto bad = DevBackend::start(o);
  ASSERT_FALSE(bad.ok());
  // The message has to name the file, so that the user can tell which option was wrong.
  EXPECT_NE(bad.error().message.find("requests.log"), std::string::npos);
}

}  // namespace
}  // namespace kp::devbackend
