#include "backend/report.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "remote/remote_config.h"
#include "testing/backend_fixture.h"

namespace kp {
namespace {

using namespace std::chrono_literals;
using testing::BackendTest;
using testing::eventually;
using testing::Reply;

class Report : public BackendTest {
 protected:
  void settings(const std::string& raw) { ASSERT_TRUE(setRemote(*app, raw, 0)); }
  std::vector<std::string> keys(const nlohmann::json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
  }
};

const Monitor kMain{0, 0, 1920, 1080, 120, true};
const Monitor kSide{1920, 0, 1280, 1024, 96, false};

TEST_F(Report, MembersByCase) {
  auto now = std::chrono::system_clock::now();
  // No monitors, no settings.
  auto st = reportState(*app, now, {});
  EXPECT_EQ(keys(st), (std::vector<std::string>{"black", "monitors", "muted", "volume", "windows", "zone"}));
  EXPECT_EQ(st["volume"], 100);
  EXPECT_EQ(st["muted"], false);
  EXPECT_EQ(st["black"], false);
  EXPECT_EQ(st["monitors"], "");

  // Monitors without an area: the first one.
  st = reportState(*app, now, {kMain, kSide});
  EXPECT_EQ(st["display_mode"], "1920x1080");
  EXPECT_EQ(st["display"], "1920×1080");
  EXPECT_EQ(st["scale"], 125);
  EXPECT_EQ(st["monitor"], 1);
  EXPECT_EQ(st["monitors"], "1: 1920×1080 основной 125%; 2: 1280×1024 +1920+0 100%");
  EXPECT_FALSE(st.contains("area"));

  struct Case {
    const char* area;
    int monitor;
    const char* text;
    bool clipped;
  } cases[] = {
      {R"({"x":0,"y":0,"w":1920,"h":1080,"monitor":1})", 1, "1920×1080 от 0,0 на мониторе 1",
       false},
      {R"({"x":1,"y":0,"w":1920,"h":1080,"monitor":1})", 1, "1920×1080 от 1,0 на мониторе 1", true},
      {R"({"x":0,"y":0,"w":1280,"h":1025,"monitor":2})", 2, "1280×1025 от 0,0 на мониторе 2", true},
      {R"({"x":0,"y":0,"w":640,"h":480,"monitor":3})", 1, "640×480 от 0,0 на мониторе 1", false},
      // Far beyond the monitor: the bounds must not wrap around.
      {R"({"x":9223372036854775707,"y":0,"w":1920,"h":1080,"monitor":1})", 1,
       "1920×1080 от 9223372036854775707,0 на мониторе 1", true},
      {R"({"x":0,"y":9223372036854775800,"w":640,"h":4320,"monitor":1})", 1,
       "640×4320 от 0,9223372036854775800 на мониторе 1", true},
  };
  for (const auto& c : cases) {
    settings(std::string(R"({"volume":150,"zone":"Europe/Moscow","area":)") + c.area + "}");
    st = reportState(*app, now, {kMain, kSide});
    EXPECT_EQ(st["monitor"], c.monitor) << c.area;
    EXPECT_EQ(st["area"], c.text);
    EXPECT_EQ(st["area_clipped"], c.clipped) << c.area;
    EXPECT_EQ(st["volume"], 100);
    EXPECT_EQ(st["zone"], "Europe/Moscow");
  }
  EXPECT_EQ(keys(st), (std::vector<std::string>{"area", "area_clipped", "black", "display", "display_mode",
                                                "monitor", "monitors", "muted", "scale", "volume", "windows",
                                                "zone"}));
}

TEST_F(Report, MuteAndBlackFollowThePointsTime) {
  {
    std::lock_guard<std::mutex> lk(app->mu);
    app->zone = "UTC";
  }
  // 2024-01-01 was a Monday; 10:00 UTC.
  auto monday10 = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + 10h;
  settings(R"({"mute_from":"09:00","mute_to":"11:00","black_outside":true,)"
           R"("hours":[[[720,1080]],[],[],[],[],[],[]]})");
  auto st = reportState(*app, monday10, {});
  EXPECT_EQ(st["muted"], true);
  EXPECT_EQ(st["black"], true);
  EXPECT_EQ(st["zone"], "UTC");
  // The backend's clock three hours ahead: 13:00 at the point.
  {
    std::lock_guard<std::mutex> lk(app->mu);
    app->clockOffset = 3h;
  }
  st = reportState(*app, monday10, {});
  EXPECT_EQ(st["muted"], false);
  EXPECT_EQ(st["black"], false);
  std::string text = reportText(*app, monday10);
  EXPECT_EQ(text.rfind("{\"now_ms\":1704103200000,\"state\":{\"black\":false,", 0), 0u) << text;
  // The configuration's mute holds without settings.
  app->cfg.mute = true;
  ASSERT_TRUE(setRemote(*app, "", 0));
  EXPECT_EQ(reportState(*app, monday10, {})["muted"], true);
}

TEST_F(Report, SendCarriesTheTokenAndReportsRefusals) {
  bind();
  ASSERT_TRUE(sendReport({}, *app, be.url(), "tok-1").ok());
  auto req = be.requestsTo("/api/device/report").at(0);
  EXPECT_EQ(*req.header("X-Api-Key"), "tok-1");
  EXPECT_EQ(*req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.header("Accept").has_value());
  EXPECT_FALSE(req.header("X-Player-Install").has_value());
  nlohmann::json body = nlohmann::json::parse(req.body);
  EXPECT_TRUE(body.contains("now_ms"));
  EXPECT_TRUE(body["state"].contains("windows"));

  be.on("POST", "/api/device/report", [](const auto&) { return Reply::text(500, "boom"); });
  Status sent = sendReport({}, *app, be.url(), "tok-1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.message(), "HTTP 500");
  EXPECT_EQ(sent.error().httpStatus, 500);
}

TEST_F(Report, LoopTiming) {
  bind();
  // A pause after a wake-up far longer than a start or a thread switch on a
  // busy machine, so that the kicks below land where they are meant to.
  timings.reportAfterWake = 1s;
  std::jthread loop([&](std::stop_token st) { reportLoop(st, *app, timings); });
  auto t0 = std::chrono::steady_clock::now();
  // A settings change during the first wait is held until after the first report.
  std::this_thread::sleep_for(100ms);
  app->kickReport();
  ASSERT_TRUE(eventually([&] { return be.reports().size() >= 1; }));
  auto first = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(first, 300ms);
  // Kicks during the 3 s after a wake-up make one more report, not several.
  ASSERT_TRUE(eventually([&] { return be.reports().size() >= 2; }));
  auto second = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(second - first, 900ms);
  // The loop is back in its wait (the report is recorded here before its
  // reply has reached the loop).
  std::this_thread::sleep_for(300ms);
  app->kickReport();
  std::this_thread::sleep_for(300ms);
  app->kickReport();
  app->kickReport();
  // The first kick's report, then one for the two that came during its wait.
  ASSERT_TRUE(eventually([&] { return be.reports().size() >= 4; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(be.reports().size(), 4u);

  // A refused report is logged, not repeated.
  be.on("POST", "/api/device/report", [](const auto&) { return Reply::text(500, ""); });
  app->kickReport();
  EXPECT_TRUE(eventually([&] { return logs.count("отчёт в кабинет не отправлен: HTTP 500") == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.count("отчёт в кабинет не отправлен"), 1);
}

TEST_F(Report, NothingIsSentWithoutABinding) {
  std::jthread loop([&](std::stop_token st) { reportLoop(st, *app, timings); });
  std::this_thread::sleep_for(400ms);
  app->kickReport();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(be.requests().empty());
}

}  // namespace
}  // namespace kp
