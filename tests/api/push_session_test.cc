// What needs a scripted network or a scripted camera. tests/e2e has the rest of the public
// interface.

#include "api/push_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "engine/scripted_pusher.h"
#include "support/fake_v4l2.h"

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

struct ErrorListener : NexoLivePusherErrorDelegate {
  void onSystemError(const NexoLivePushError& error) override {
    const std::lock_guard lock(mutex);
    heard.push_back(error.description);
  }
  std::vector<std::string> Heard() {
    const std::lock_guard lock(mutex);
    return heard;
  }

  std::mutex mutex;
  std::vector<std::string> heard;
};

// A camera that another program uses fails the call that starts it, and the application hears
// which camera it is and that it is busy, at whichever step the driver refuses; so it does after a
// call that nobody waits for.
TEST(BusyCamera, FailsThePreviewAndSaysSo) {
  constexpr char kCamera[] = "/dev/video7";
  const struct {
    const char* step;
    unsigned long request;  // 0 for the opening of the device.
  } cases[] = {{"open", 0},
               {"format", VIDIOC_S_FMT},
               {"buffers", VIDIOC_REQBUFS},
               {"start", VIDIOC_STREAMON}};
  for (const auto& c : cases) {
    for (const bool waits : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.step << (waits ? "" : ", async"));
      test::V4l2Driver driver = {.fps_by_format = {{V4L2_PIX_FMT_YUYV, 30}}};
      if (c.request != 0) driver.errors[c.request] = EBUSY;
      platform::SetV4l2Opener([&](const std::string& path, int& error) {
        error = path != kCamera ? ENOENT : c.request == 0 ? EBUSY : 0;
        return error != 0 ? nullptr : std::make_unique<test::FakeV4l2Device>(driver);
      });
      const auto listener = std::make_shared<ErrorListener>();
      test::ScriptedPushers pushers;
      PushSession session{pushers.Factory()};
      session.delegates().Set<NexoLivePusherErrorDelegate>(listener);
      ASSERT_FALSE(session.Init({.frontCamera = kCamera, .microphone = "tone"}));

      const auto start = [&] { return session.StartPreview({}); };
      if (waits) {
        const NexoLivePushError error = session.CallOnQueue("startPreview", start);
        EXPECT_EQ(error.code, NexoErrorCode::kCameraOpenFailed);
        EXPECT_EQ(error.description, "startPreview: capture camera open failed.");
      } else {
        session.Defer("startPreview", start);
      }
      // Once for the call, and once for its events.
      for (int turn = 0; turn < 2; ++turn)
        session.engine().Invoke(NEXO_FROM_HERE, [] { return 0; });
      EXPECT_THAT(listener->Heard(),
                  testing::ElementsAre("capture camera open failed: /dev/video7: busy."));
    }
  }
  platform::SetV4l2Opener({});
}

}  // namespace
}  // namespace nexo::api
