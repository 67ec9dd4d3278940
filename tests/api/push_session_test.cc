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
  void onConnectFail(const NexoLivePushError& error) override {
    heard += "failed ";
    reason = error.description;
  }

  std::string heard;
  std::string reason;
};

// A real-time push that the transport gives up on.
struct FailingPush {
  // Returns what the application has heard by the end.
  std::string Fail(const std::string& fallback_url, int why = avcore::kFallbackServerAsked) {
    session.delegates().Set<NexoLivePusherInfoDelegate>(listener);
    session.delegates().Set<NexoLivePusherNetworkDelegate>(listener);
    EXPECT_FALSE(session.Init({.audioOnly = true, .externMainStream = true}));
    EXPECT_FALSE(session.CallOnQueue(
        "startPush", [&] { return session.StartPush("vrtc://host/live/a", fallback_url); }));
    pushers.realtime->Notify(avcore::kErrFallbackToRtmp, why);
    // Once for the event, and once for the events that its handling raises.
    for (int turn = 0; turn < 2; ++turn) session.engine().Invoke(NEXO_FROM_HERE, [] { return 0; });
    return listener->heard;
  }

  const std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  test::ScriptedPushers pushers;
  PushSession session{pushers.Factory()};
};

TEST(Fallback, TheRtmpUrlTakesOver) {
  FailingPush push;
  EXPECT_EQ(push.Fail("rtmp://host/live/b"), "started fallback started ");
  EXPECT_FALSE(push.pushers.realtime->IsConnected());
  EXPECT_TRUE(push.pushers.rtmp->IsConnected());
  EXPECT_EQ(push.session.engine().push_url(), "rtmp://host/live/b");
}

TEST(Fallback, WithoutOneThePushEndsAndSaysWhy) {
  const std::pair<int, const char*> cases[] = {
      {avcore::kFallbackServerAsked, "the server answered 611 (use the fallback)"},
      {avcore::kFallbackNoAnswer, "no server answered the publish in time"},
      {avcore::kFallbackNameUnresolved, "the server's name did not resolve"},
  };
  for (const auto& [why, said] : cases) {
    SCOPED_TRACE(why);
    FailingPush push;
    EXPECT_EQ(push.Fail("", why), "started failed stopped ");
    EXPECT_FALSE(push.session.engine().is_pushing());
    EXPECT_EQ(push.listener->reason, "the real-time push failed: " + std::string(said) +
                                         ", and there is no fallback URL.");
  }
}

}  // namespace
}  // namespace nexo::api
