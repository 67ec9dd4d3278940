/*
 * Runs the event reporter against local servers that record its requests, and checks the queries
 * it builds, its retries and the periodic hardware report. The fixture's server picks its answer
 * by the `value` parameter, so a test chooses success, failure or a held retry by the name it
 * sends. A failed report goes to the reporter's cache and is sent again, marked `&cache=true`,
 * when another request succeeds; hence the tests keep sending `fine` to drive the retries. The
 * tests without the fixture check the common parameters, the string helpers and the device id
 * directly.
 */
#include "diagnostics/events/event_reporter.h"

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>

#include "diagnostics/events/string_utils.h"
#include "os/files.h"
#include "platform/http_client.h"
#include "support/http_server.h"
#include "support/manual_clock.h"
#include "support/time_zone.h"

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
  // Runs before the server is destroyed: a handler may still be waiting for this flag and could
  // not finish otherwise.
  ~EventReports() override {
    released_ = true;
    released_.notify_all();
  }

  // Counts first sends and retries alike. `at` throws when there is no `value`, so every request
  // to this server must carry one.
  int Tries(const std::string& name) const {
    return static_cast<int>(std::ranges::count_if(server_.Requests(), [&](const auto& request) {
      return request.query.at("value") == name;
    }));
  }
  int Retries(const std::string& name) const {
    return static_cast<int>(std::ranges::count_if(server_.Requests(), [&](const auto& request) {
      return request.query.at("value") == name && request.target.ends_with("&cache=true");
    }));
  }
  void Send(const std::string& name) {
    // Counted beforehand, so that an earlier report of the same name does not satisfy the wait.
    // The wait ends when the request has arrived, perhaps before its answer is handled.
    const int before = Tries(name);
    reporter_->commitMonitorWithGroupType(ReportGroup::kEvent, {{"value", name}});
    ASSERT_TRUE(WaitUntil([&] { return Tries(name) > before; }));
  }
  // Returns once the answer has been counted as a success or a failure.
  void Get(const std::string& name) {
    std::atomic<bool> done = false;
    reporter_->GET("https://" + server_.Host() + "/track?value=" + name,
                   [&](const platform::HttpResponse&) { done = true; });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  }

  // "doomed" reports always fail; a "held" report fails, and its retries wait for the end of the
  // test before they succeed.
  std::atomic<bool> released_ = false;
  // Declared after `released_`, which its handler reads, and before the reporter, so the reporter
  // goes first.
  HttpServer server_{
      [this](const HttpServer::Request& request) {
        const std::string& value = request.query.at("value");
        if (value == "held" && request.target.ends_with("&cache=true")) {
          // Blocks the server's handler, so the retry stays in flight.
          released_.wait(false);
          return HttpServer::Reply{200};
        }
        return HttpServer::Reply{value.starts_with("doomed") || value == "held" ? 500 : 200};
      },
      HttpServer::Scheme::kHttps};
  const std::shared_ptr<ZorvLiveEventReportUtil> reporter_ =
      std::make_shared<ZorvLiveEventReportUtil>();
};

TEST_F(EventReports, TheQueryIsSortedEncodedAndWithoutTheStreamKey) {
  reporter_->setBeautyStatus(true);
  // The reporter's own `module` and `time` win over the caller's, and pairs with an empty key or
  // value are dropped.
  reporter_->commitMonitorWithGroupType(
      ReportGroup::kError,
      {{"value", "a b/c.d&e=é"}, {"module", "mine"}, {"time", "mine"}, {"empty", ""}, {"", "x"}},
      ReportedPush{.url = "vrtc://host/live/streamkey?auth_key=1",
                   .business_trace_id = "t",
                   .pushing = true});
  ASSERT_TRUE(WaitUntil([&] { return !server_.Requests().empty(); }));

  const HttpServer::Request request = server_.Requests()[0];
  const auto& common = ZorvLiveEventReportCommonParams::shared();
  std::string zone = common.zone();
  // Index 3 is the sign, as in `UTC+8`; a plus is sent as %2B.
  if (zone[3] == '+') zone.replace(3, 1, "%2B");
  EXPECT_THAT(request.target, testing::StartsWith("/logstores/zorvlive-log/track?APIVersion=0.6.0"
                                                  "&app_id="));
  // Space, `&`, `=` and both bytes of `é` are encoded, the slash and the dot are not.
  EXPECT_THAT(request.target, testing::EndsWith("&value=a%20b/c.d%26e%3D%C3%A9&videoonly=false"
                                                "&zone=" +
                                                zone));
  // The last path segment and the query string give way to `***`. The push's business trace id
  // arrives as `extra`, and `traceid` is missing below because no `trace_id` was set.
  EXPECT_THAT(request.query,
              testing::IsSupersetOf({Pair("topic", "error"), Pair("module", "ZorvLiveSDK"),
                                     Pair("pushurl", "vrtc://host/live/***"),
                                     Pair("pushprotocol", "wend"), Pair("isPush", "true"),
                                     Pair("extra", "t"), Pair("openbeauty", "Basic"),
                                     Pair("lv", "1.0.0"), Pair("liveMode", "basic")}));
  EXPECT_EQ(request.query.at("sesid"), common.sessionId());
  EXPECT_THAT(
      request.query.at("time"),
      testing::MatchesRegex("20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]"
                            "\\.[0-9]{3}"));
  EXPECT_FALSE(request.query.contains("empty") || request.query.contains("traceid"));
}

TEST_F(EventReports, AFailedReportIsTriedThreeTimesInAll) {
  Send("doomed");
  // Each `fine` that succeeds may release one retry; the loop goes on until the first try and two
  // retries have arrived.
  ASSERT_TRUE(WaitUntil([&] {
    Send("fine");
    return Tries("doomed") >= 3;
  }));
  // Five more successes would bring out a fourth try if the report were still cached.
  for (int i = 0; i < 5; ++i) Send("fine");
  EXPECT_EQ(Tries("doomed"), 3);
  EXPECT_EQ(std::ranges::count_if(server_.Requests(),
                                  [](const auto& r) { return r.target.ends_with("&cache=true"); }),
            2);
}

TEST_F(EventReports, HardwareIsReportedEveryTenSeconds) {
  // Stands before the report starts, so that its timer runs on this clock.
  nexo::test::ManualClock clock;
  reporter_->cyclistHarewareInfoEvent();
  ASSERT_TRUE(WaitUntil([&] { return Tries("hardwareInfo") == 1; }));
  clock.AdvanceMs(10'000);
  ASSERT_TRUE(WaitUntil([&] { return Tries("hardwareInfo") == 2; }));
  reporter_->stopHarewareInfoEvent();
  EXPECT_EQ(server_.Requests()[1].query.at("ele"), "-1.000000");
  reporter_->timerAction();  // A tick that was on its way when the report stopped.
  // A stray hardware report has time to arrive while this one is sent and awaited.
  Send("fine");
  EXPECT_EQ(Tries("hardwareInfo"), 2);
}

// Each success sends one cached report again, and each report is tried three times in all, its
// retries under one URL.
TEST_F(EventReports, TwoFailedReportsNeedTheirOwnSuccesses) {
  Get("doomed1");
  Get("doomed2");
  EXPECT_EQ(Retries("doomed1") + Retries("doomed2"), 0);
  int successes = 0;
  ASSERT_TRUE(WaitUntil([&] {
    Get("fine");
    ++successes;
    return Retries("doomed1") == 2 && Retries("doomed2") == 2;
  }));
  // Two reports with two retries each, one for each success, need at least four.
  EXPECT_GE(successes, 4);
  for (int i = 0; i < 5; ++i) Get("fine");
  EXPECT_EQ(Tries("doomed1"), 3);
  EXPECT_EQ(Tries("doomed2"), 3);
  // A set keeps the distinct targets: just two of them, so a second retry does not gain another
  // `&cache=true`.
  std::set<std::string> retried;
  for (const auto& request : server_.Requests()) {
    if (request.target.ends_with("&cache=true")) retried.insert(request.target);
  }
  EXPECT_THAT(retried, testing::ElementsAre("/track?value=doomed1&cache=true",
                                            "/track?value=doomed2&cache=true"));
}

TEST_F(EventReports, ACachedReportOnItsWayIsNotSentAgain) {
  // Fails at first and lands in the cache; the next success sends the retry, which the server
  // holds.
  Get("held");
  Get("fine");
  ASSERT_TRUE(WaitUntil([&] { return Retries("held") == 1; }));
  // With the retry still unanswered, two more successes must not send it again.
  Get("fine");
  Get("fine");
  EXPECT_EQ(Retries("held"), 1);
}

// A service that holds every request does not gather them without end: a report beyond the limit
// waits in the cache and goes once the service answers.
TEST_F(EventReports, ASilentServiceHoldsOnlySoManyRequests) {
  std::atomic<bool> answering = false;
  const HttpServer silent([&](const HttpServer::Request&) {
    answering.wait(false);
    return HttpServer::Reply{200};
  });
  // Destroyed before `silent`, it lets the waiting handlers return even when an assertion leaves
  // the test early.
  const struct Answer {
    ~Answer() {
      flag = true;
      flag.notify_all();
    }
    std::atomic<bool>& flag;
  } answer_at_the_end{answering};
  const auto url = [&](int i) { return silent.Url("/track?value=" + std::to_string(i)); };
  for (int i = 0; i < int{ZorvLiveEventReportUtil::kMaxRequestsInFlight}; ++i) {
    reporter_->GET(url(i));
  }
  std::atomic<int> refused = -1;
  reporter_->GET(url(-1), [&](const platform::HttpResponse& response) {
    refused = static_cast<int>(response.error);
  });
  ASSERT_TRUE(WaitUntil([&] { return refused != -1; }));
  EXPECT_EQ(refused, static_cast<int>(platform::HttpError::kCancelled));

  // The held requests now succeed, and a success sends the refused one from the cache.
  answering = true;
  answering.notify_all();
  EXPECT_TRUE(WaitUntil([&] {
    return std::ranges::any_of(silent.Requests(), [&](const auto& request) {
      return request.target == "/track?value=-1&cache=true";
    });
  }));
}

// A push source that answers with whatever the test has put in `push`.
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
  reporter_->setBeautyLevel(true);  // Beauty is off, so its level says nothing.
  reporter_->cyclistHarewareInfoEvent();
  ASSERT_TRUE(WaitUntil([&] { return Tries("hardwareInfo") == 1; }));
  // Drops the last owner: the reporter must not keep the pusher alive, or the second report would
  // still show it.
  pusher.reset();
  clock.AdvanceMs(10'000);
  ASSERT_TRUE(WaitUntil([&] { return Tries("hardwareInfo") == 2; }));
  reporter_->stopHarewareInfoEvent();

  const auto requests = server_.Requests();
  const auto& first = requests[0].query;
  EXPECT_THAT(first, testing::IsSupersetOf({Pair("isPush", "true"), Pair("audioonly", "true"),
                                            Pair("pushid", "push-1"), Pair("pushprotocol", "rtmp"),
                                            Pair("openbeauty", "Off")}));
  EXPECT_EQ(first.at("pushurl").find("streamkey"), std::string::npos);
  const auto& second = requests[1].query;
  // The push id was given to the reporter and outlives the pusher; URL and protocol vanish with
  // it.
  EXPECT_THAT(second, testing::IsSupersetOf({Pair("isPush", "false"), Pair("audioonly", "false"),
                                             Pair("pushid", "push-1")}));
  EXPECT_FALSE(second.contains("pushurl") || second.contains("pushprotocol"));
}

// A report that brings no push state of its own takes the pusher's when it is completed.
TEST_F(EventReports, AReportWithoutItsOwnPushAsksThePusher) {
  auto pusher = std::make_shared<FixedPush>();
  pusher->push = {.url = "rtmp://host/live/streamkey", .trace_id = "trace", .pushing = true};
  reporter_->setLivePusher(pusher);
  reporter_->setLivePusherMode(1);
  reporter_->setBeautyStatus(true);
  reporter_->setBeautyLevel(true);
  reporter_->sendEvent(ZorvLiveEventReportCommonParams::getCyclistEventId(), "",
                       {{"value", "sent"}});
  // No group has the number 6, so this report goes without a `topic`.
  reporter_->commitMonitorWithGroupType(static_cast<ReportGroup>(6), {{"value", "no group"}});
  ASSERT_TRUE(WaitUntil([&] { return server_.Requests().size() == 2; }));

  for (const auto& request : server_.Requests()) {
    SCOPED_TRACE(request.target);
    // Mode 1 reads as `interactive`; with beauty on, the level turns `Basic` into `Advance`.
    EXPECT_THAT(request.query,
                testing::IsSupersetOf({Pair("pushurl", "rtmp://host/live/***"),
                                       Pair("pushprotocol", "rtmp"), Pair("isPush", "true"),
                                       Pair("traceid", "trace"), Pair("liveMode", "interactive"),
                                       Pair("openbeauty", "Advance")}));
    EXPECT_FALSE(request.query.contains("topic"));
  }
  const std::vector<HttpServer::Request> requests = server_.Requests();
  // The two may arrive in either order, so the event is looked up by its value; the copy above
  // keeps the iterator valid.
  const auto sent = std::ranges::find_if(
      requests, [](const auto& request) { return request.query.at("value") == "sent"; });
  ASSERT_NE(sent, requests.end());
  EXPECT_EQ(sent->query.at("eventId"), "6002");
}

TEST(ReportCommonParams, TheZoneKeepsTheSignAndFirstDigitOfTheOffset) {
  // POSIX writes the offset with the sign reversed, so `<+08>-8` is eight hours east. Only one
  // digit of the hours is kept: `<+10>-10` gives `UTC+1`, and the minutes are lost.
  const struct {
    const char* tz;
    const char* zone;
  } cases[] = {
      {"UTC0", "UTC+0"},        {"<+08>-8", "UTC+8"},      {"<-05>5", "UTC-5"},
      {"<+10>-10", "UTC+1"},    {"<-11>11", "UTC-1"},      {"<+0530>-5:30", "UTC+5"},
      {"<-0330>3:30", "UTC-3"}, {"<+0545>-5:45", "UTC+5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    const nexo::test::ScopedTimeZone zone(c.tz);
    EXPECT_EQ(ZorvLiveEventReportCommonParams::getTimeZone(), c.zone);
  }
}

TEST(ReportCommonParams, TheSessionAndTheOnceOnlyFieldsAreThoseOfTheFirstCall) {
  auto& params = ZorvLiveEventReportCommonParams::shared();
  EXPECT_THAT(params.sessionId(),
              testing::MatchesRegex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"));
  EXPECT_NE(ZorvLiveEventReportCommonParams::createUUID(), params.sessionId());
  const ReportParams common = params.getCommonParamsDic();
  EXPECT_THAT(common, testing::IsSupersetOf({Pair("module", "ZorvLiveSDK"), Pair("lv", "1.0.0")}));
  EXPECT_EQ(common.at("sesid"), params.sessionId());
  EXPECT_EQ(common.at("zone"), params.zone());
  const ReportParams once = params.getCommonOnceParamDic();
  EXPECT_THAT(once, testing::IsSupersetOf({Pair("ci", "unSupport"), Pair("gi", "unSupport")}));
  EXPECT_THAT(once, testing::Contains(testing::Key("gl_v")));
  EXPECT_EQ(params.getCommonOnceParamDic(), once);
  EXPECT_FALSE(ZorvLiveEventReportCommonParams::getCommonParamsString());
}

TEST(ZorvLiveStringUtils, AnswersForEmptinessPartsAndBase64) {
  using Strings = ZorvLiveStringUtils;
  EXPECT_TRUE(Strings::isEmpty({}) && Strings::isEmpty(""));
  EXPECT_TRUE(Strings::isNotEmpty(" ") && !Strings::isNotEmpty(""));
  EXPECT_TRUE(Strings::stringA("pushurl=vrtc://x", "vrtc") && Strings::stringA("abc", ""));
  EXPECT_FALSE(Strings::stringA("abc", "abcd") || Strings::stringA("", "a"));
  // Whitespace is skipped, and what remains must be a multiple of four characters from the
  // standard alphabet with its padding; `-` and `_` of the URL variant are refused. Nothing at all
  // passes.
  const struct {
    const char* text;
    bool base64;
  } cases[] = {
      {"", true},           {"QUJD", true},       {"QUI=", true},  {"QQ==", true},
      {"QU\nJD\r\n", true}, {" Q U J D\t", true}, {"a+/=", true},  {"QUJ", false},
      {"QUJDR", false},     {"QU-D", false},      {"QU_D", false}, {"QUJ\xc3\xa9", false},

  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Strings::isBase64Data(c.text), c.base64);
  }
  // Eight bytes are a multiple of four, so it is the NULs themselves that are refused; the
  // explicit length keeps them in the view.
  EXPECT_FALSE(Strings::isBase64Data(std::string_view("QUJD\0\0\0\0", 8)));
}

TEST(DeviceId, SurvivesTheLossOfTheUserDefaults) {
  const std::string id = ZorvLiveEventReportInfoUtils::getPhoneUUID();
  EXPECT_THAT(id, testing::MatchesRegex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"));
  // The count shows that there were stored defaults to lose; without that the last check would
  // prove nothing. This deletes from the process's own data directory, not from a temporary one.
  EXPECT_GT(std::filesystem::remove_all(os::DataDirectory() + "nexo/defaults"), 0U);
  EXPECT_EQ(ZorvLiveEventReportInfoUtils::getPhoneUUID(), id);
}

}  // namespace
}  // namespace diagnostics
