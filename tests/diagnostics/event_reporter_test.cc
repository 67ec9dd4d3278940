#include "diagnostics/events/event_reporter.h"

#include <gmock/gmock.h>

#include <filesystem>

#include "os/files.h"
#include "platform/http_client.h"
#include "support/http_server.h"
#include "support/manual_clock.h"

namespace diagnostics {
namespace {

using nexo::test::HttpServer;
using nexo::test::WaitUntil;
using testing::Pair;

class EventReports : public testing::Test {
 protected:
  EventReports() {
    platform::SetHttpCaFile(server_.CaFile());
    reporter_->SetHost(server_.Host());
  }

  int Tries(const std::string& name) const {
    return static_cast<int>(std::ranges::count_if(server_.Requests(), [&](const auto& request) {
      return request.query.at("value") == name;
    }));
  }
  void Send(const std::string& name) {
    const int before = Tries(name);
    reporter_->commitMonitorWithGroupType(ReportGroup::kEvent, {{"value", name}});
    ASSERT_TRUE(WaitUntil([&] { return Tries(name) > before; }));
  }

  HttpServer server_{[](const HttpServer::Request& request) {
                       return HttpServer::Reply{request.query.at("value") == "doomed" ? 500 : 200};
                     },
                     HttpServer::Scheme::kHttps};
  const std::shared_ptr<ZorvLiveEventReportUtil> reporter_ =
      std::make_shared<ZorvLiveEventReportUtil>();
};

TEST_F(EventReports, TheQueryIsSortedEncodedAndWithoutTheStreamKey) {
  setenv("TZ", "AEST-10", 1);
  tzset();
  reporter_->setBeautyStatus(true);
  reporter_->commitMonitorWithGroupType(
      ReportGroup::kError, {{"value", "a b/c.d&e=é"}, {"module", "mine"}, {"empty", ""}, {"", "x"}},
      {.url = "vrtc://host/live/streamkey?auth_key=1", .business_trace_id = "t", .pushing = true});
  ASSERT_TRUE(WaitUntil([&] { return !server_.Requests().empty(); }));

  const HttpServer::Request request = server_.Requests()[0];
  EXPECT_THAT(request.target, testing::StartsWith("/logstores/zorvlive-log/track?APIVersion=0.6.0"
                                                  "&app_id="));
  EXPECT_THAT(request.target,
              testing::EndsWith("&value=a%20b/c.d%26e%3D%C3%A9&videoonly=false&zone=UTC%2B10"));
  EXPECT_THAT(request.query,
              testing::IsSupersetOf({Pair("topic", "error"), Pair("module", "ZorvLiveSDK"),
                                     Pair("pushurl", "vrtc://host/live/***"),
                                     Pair("pushprotocol", "wend"), Pair("isPush", "true"),
                                     Pair("extra", "t"), Pair("openbeauty", "Basic")}));
  EXPECT_FALSE(request.query.contains("empty") || request.query.contains("traceid"));
}

TEST_F(EventReports, AFailedReportIsTriedThreeTimesInAll) {
  Send("doomed");
  ASSERT_TRUE(WaitUntil([&] {
    Send("fine");
    return Tries("doomed") >= 3;
  }));
  for (int i = 0; i < 5; ++i) Send("fine");
  EXPECT_EQ(Tries("doomed"), 3);
  EXPECT_EQ(std::ranges::count_if(server_.Requests(),
                                  [](const auto& r) { return r.target.ends_with("&cache=true"); }),
            2);
}

TEST_F(EventReports, HardwareIsReportedEveryTenSeconds) {
  nexo::test::ManualClock clock;
  reporter_->cyclistHarewareInfoEvent();
  ASSERT_TRUE(WaitUntil([&] { return Tries("hardwareInfo") == 1; }));
  clock.AdvanceMs(10'000);
  ASSERT_TRUE(WaitUntil([&] { return Tries("hardwareInfo") == 2; }));
  reporter_->stopHarewareInfoEvent();
  EXPECT_EQ(server_.Requests()[1].query.at("ele"), "-1.000000");
}

struct FixedPush final : ReportedPushSource {
  ReportedPush Describe() const override { return push; }
  ReportedPush push;
};

// The push state is read anew at each tick, and says "false" once the pusher has gone.
TEST_F(EventReports, TheHardwareReportCarriesThePushState) {
  nexo::test::ManualClock clock;
  auto pusher = std::make_shared<FixedPush>();
  pusher->push = {.url = "rtmp://host/live/streamkey", .pushing = true, .audio_only = true};
  reporter_->setLivePusher(pusher);
  reporter_->setPushId("push-1");
  reporter_->cyclistHarewareInfoEvent();
  ASSERT_TRUE(WaitUntil([&] { return Tries("hardwareInfo") == 1; }));
  pusher.reset();
  clock.AdvanceMs(10'000);
  ASSERT_TRUE(WaitUntil([&] { return Tries("hardwareInfo") == 2; }));
  reporter_->stopHarewareInfoEvent();

  const auto requests = server_.Requests();
  const auto& first = requests[0].query;
  EXPECT_THAT(first,
              testing::IsSupersetOf({Pair("isPush", "true"), Pair("audioonly", "true"),
                                     Pair("pushid", "push-1"), Pair("pushprotocol", "rtmp")}));
  EXPECT_EQ(first.at("pushurl").find("streamkey"), std::string::npos);
  const auto& second = requests[1].query;
  EXPECT_THAT(second, testing::IsSupersetOf({Pair("isPush", "false"), Pair("audioonly", "false"),
                                             Pair("pushid", "push-1")}));
  EXPECT_FALSE(second.contains("pushurl"));
}

TEST(DeviceId, SurvivesTheLossOfTheUserDefaults) {
  const std::string id = ZorvLiveEventReportInfoUtils::getPhoneUUID();
  EXPECT_THAT(id, testing::MatchesRegex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"));
  EXPECT_GT(std::filesystem::remove_all(os::DataDirectory() + "nexo/defaults"), 0U);
  EXPECT_EQ(ZorvLiveEventReportInfoUtils::getPhoneUUID(), id);
}

}  // namespace
}  // namespace diagnostics
