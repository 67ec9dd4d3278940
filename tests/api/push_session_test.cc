// What needs a scripted network. tests/e2e has the rest of the public interface.

#include "api/push_session.h"

#include <gtest/gtest.h>

#include "engine/scripted_pusher.h"

namespace nexo::api {
namespace {

struct Listener : NexoLivePusherInfoDelegate, NexoLivePusherNetworkDelegate {
  void onPushStarted() override { heard += "started "; }
  void onPushStopped() override { heard += "stopped "; }
  void onFallbackToRtmp() override { heard += "fallback "; }
  void onConnectFail(const NexoLivePushError&) override { heard += "failed "; }

  std::string heard;
};

class FallbackTest : public testing::Test {
 protected:
  // Returns what the application has heard by the end.
  std::string FailRealtimePush(const std::string& fallback_url) {
    session_.delegates().Set<NexoLivePusherInfoDelegate>(listener_);
    session_.delegates().Set<NexoLivePusherNetworkDelegate>(listener_);
    EXPECT_FALSE(session_.Init({.audioOnly = true, .externMainStream = true}));
    EXPECT_FALSE(session_.CallOnQueue(
        "startPush", [&] { return session_.StartPush("vrtc://host/live/a", fallback_url); }));
    pushers_.realtime->Notify(avcore::kErrFallbackToRtmp);
    // Once for the event, and once for the events that its handling raises.
    for (int turn = 0; turn < 2; ++turn) session_.engine().Invoke(NEXO_FROM_HERE, [] { return 0; });
    return listener_->heard;
  }

  const std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  test::ScriptedPushers pushers_;
  PushSession session_{pushers_.Factory()};
};

TEST_F(FallbackTest, TheRtmpUrlTakesOver) {
  EXPECT_EQ(FailRealtimePush("rtmp://host/live/b"), "started fallback started ");
  EXPECT_FALSE(pushers_.realtime->IsConnected());
  EXPECT_TRUE(pushers_.rtmp->IsConnected());
  EXPECT_EQ(session_.engine().push_url(), "rtmp://host/live/b");
}

TEST_F(FallbackTest, WithoutOneThePushEnds) {
  EXPECT_EQ(FailRealtimePush(""), "started failed stopped ");
  EXPECT_FALSE(session_.engine().is_pushing());
}

}  // namespace
}  // namespace nexo::api
