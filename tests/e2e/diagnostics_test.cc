/*
 * Runs a push against a local HTTPS service that collects the event reports, then checks which
 * events arrived and what the requests carry.
 */
#include <gmock/gmock.h>

#include <set>

#include "e2e/push_fixture.h"
#include "support/http_server.h"

namespace nexo::test {
namespace {

class DiagnosticsTest : public PushTest {
 protected:
  // The hosts are set on the class rather than on a pusher, so they would outlast this case and
  // its service.
  ~DiagnosticsTest() override { NexoLiveBase::setServiceHosts({}); }
};

TEST_F(DiagnosticsTest, ReportsTellOfThePushButNotItsKeyAndASilentServiceDelaysNothing) {
  const HttpServer service(
      [](const HttpServer::Request& request) {
        // The report of the first event gets no reply, yet the push must still reach its first
        // frame and stop.
        return HttpServer::Reply{.silent = request.query.at("value") == "startPush"};
      },
      HttpServer::Scheme::kHttps);
  NexoLiveBase::setServiceHosts({.events = service.Host(), .caFile = service.CaFile()});
  config_.businessInfo = {{"traceId", "mine"}};
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPush(server_.Url("streamkey?auth_key=1-secret")));
  ASSERT_TRUE(listener_->Await("FirstFramePushed"));
  EXPECT_OK(pusher_->setMute(true));
  EXPECT_OK(pusher_->stopPush());

  EXPECT_TRUE(WaitUntil([&] {
    std::set<std::string> missing = {"startPush", "startPushSuccess", "pushConfigInfo",
                                     "mute",      "stopPush",         "stopPushSuccess"};
    // Each poll starts again from the full set, so the order of reports and repeated ones do not
    // matter.
    for (const auto& request : service.Requests()) missing.erase(request.query.at("value"));
    return missing.empty();
  }));
  for (const auto& request : service.Requests()) {
    EXPECT_THAT(request.target, testing::Not(testing::ContainsRegex("streamkey|secret")));
    EXPECT_EQ(request.query.at("extra"), "mine");
  }
}

}  // namespace
}  // namespace nexo::test
