// Pushers that come and go, a push that outlives its server, and a process that ends in mid-push.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "e2e/faulty_server.h"
#include "e2e/flash_and_beep.h"
#include "e2e/process_usage.h"
#include "e2e/push_fixture.h"
#include "support/tools.h"
#include "support/vrtc_server.h"

namespace nexo::test {
namespace {

// Outlives its pusher, and fails the test if it is called afterwards.
struct Witness : NexoLivePusherErrorDelegate,
                 NexoLivePusherInfoDelegate,
                 NexoLivePusherNetworkDelegate,
                 NexoLivePusherBGMDelegate,
                 NexoLivePusherSnapshotDelegate,
                 NexoLivePusherCustomFilterDelegate,
                 NexoLivePusherCustomDetectorDelegate,
                 NexoLivePusherAudioSampleDelegate {
  void onSystemError(const NexoLivePushError&) override { Called(); }
  void onSDKError(const NexoLivePushError&) override { Called(); }
  void onConnectFail(const NexoLivePushError&) override { Called(); }
  void onConnectionLost() override { Called(); }
  void onReconnectStart() override { Called(); }
  void onStarted() override { Called(); }
  void onStoped() override { Called(); }
  void onOpenFailed() override { Called(); }
  void onPushStopped() override { Called(); }
  void onPreviewStopped() override { Called(); }
  void onGLContextReleased() override { Called(); }
  void onSnapshot(const NexoImage&) override { Called(); }
  int onProcess(int texture, int, int) override { return Called(), texture; }
  void onDestory() override { Called(); }
  void onDetectorProcess(const uint8_t*, int, int, int) override { Called(); }
  void onDestoryDetector() override { Called(); }
  void onAudioSampleCallback(const NexoLivePusherAudioDataSample&) override { Called(); }

  void Called() const { EXPECT_FALSE(destroyed); }

  std::atomic<bool> destroyed = false;
};

class LifetimeTest : public PushTest {
 protected:
  // Takes camera and external media in turn, and leaves a varying share of the stopping to the
  // destructor.
  void Cycle(const std::string& url, int index, const std::shared_ptr<Witness>& witness) const {
    NexoLivePushConfig config = config_;
    config.externMainStream = index % 2 == 1;
    NexoLivePusher pusher;
    pusher.setInfoDelegate(witness);
    pusher.setSnapshotDelegate(witness);
    pusher.setCustomFilterDelegate(witness);
    pusher.setCustomDetectorDelegate(witness);
    pusher.setAudioSampleDelegate(witness);
    ASSERT_OK(pusher.initWithConfig(config));
    ASSERT_OK(pusher.startPreview(NexoPreviewView::offscreen(kWidth, kHeight)));
    const std::jthread feeder = config.externMainStream ? FeedFlashAndBeep(pusher) : std::jthread();
    ASSERT_OK(pusher.startPush(url));
    // The real-time transport has no first-frame event.
    ASSERT_TRUE(WaitUntil(
        [&] { return pusher.getLivePushStatusInfo().value().totalFramesOfUploadedVideo > 0; }));
    ASSERT_OK(pusher.snapshot(100));
    if (index % 3 == 0) return;
    ASSERT_OK(pusher.stopPush());
    if (index % 3 == 1) return;
    ASSERT_OK(pusher.stopPreview());
  }

  // `url` gives the address of each cycle of each of the two sides.
  using UrlOf = std::function<std::string(int side, int index)>;

  void CycleTwoAtOnce(int first, int count, const UrlOf& url) {
    const auto run = [&](int side) {
      for (int index = first; index < first + count && !HasFailure(); ++index) {
        Cycle(url(side, index), index, witnesses_[side].emplace_back(std::make_shared<Witness>()));
        witnesses_[side].back()->destroyed = true;
      }
    };
    const std::jthread other([&] { run(0); });
    run(1);
  }

  void CheckTwoPushersAtOnce(const UrlOf& url) {
    // The first cycles start what belongs to the process.
    CycleTwoAtOnce(0, 2, url);
    const auto threads = ThreadNames();
    const int descriptors = DescriptorCount();
    CycleTwoAtOnce(2, Amount("NEXO_TEST_CYCLES", 4), url);
    EXPECT_TRUE(WaitUntil([&] { return std::ranges::includes(threads, ThreadNames()); }))
        << testing::PrintToString(ThreadNames());
    EXPECT_TRUE(WaitUntil([&] { return DescriptorCount() <= descriptors; }));
  }

  std::vector<std::shared_ptr<Witness>> witnesses_[2];
};

TEST_F(LifetimeTest, TwoPushersAtOnceLeaveNoThreadNoDescriptorAndNoLateCall) {
  CheckTwoPushersAtOnce([&](int side, int index) {
    return server_.Url((side == 0 ? "left" : "right") + std::to_string(index));
  });
}

TEST_F(LifetimeTest, TwoRealtimePushersAtOnceLeaveNoThreadNoDescriptorAndNoLateCall) {
  // Each takes only its latest publisher.
  const VrtcServer servers[2];
  CheckTwoPushersAtOnce(
      [&](int side, int index) { return servers[side].Url("cycle" + std::to_string(index)); });
}

// A pusher destroyed while the work of its "Async" calls, made on another thread, is still to
// come or under way: the destructor waits for it or drops it, and no delegate hears of it after.
TEST_F(LifetimeTest, APusherDestroyedWithItsAsyncCallsPendingCallsNoDelegateAfterwards) {
  const std::string music = SpeechPath();
  const std::function<void(NexoLivePusher&, const std::string& url)> calls[] = {
      [](NexoLivePusher& pusher, const std::string&) { pusher.startPreviewAsync(); },
      [](NexoLivePusher& pusher, const std::string& url) { pusher.startPushAsync(url); },
      [](NexoLivePusher& pusher, const std::string& url) {
        pusher.startPushAsync(url);
        pusher.restartPushAsync(10);
        pusher.reconnectPushAsync(url);
      },
      [&](NexoLivePusher& pusher, const std::string&) {
        pusher.startBGMAsync(music);
        pusher.pauseBGMAsync();
        pusher.resumeBGMAsync();
        pusher.stopBGMAsync();
      },
      // One that fails, and would tell its error delegate so.
      [](NexoLivePusher& pusher, const std::string&) { pusher.startBGMAsync("missing.wav"); },
  };
  for (int round = 0; round < 3; ++round) {
    for (size_t call = 0; call < std::size(calls); ++call) {
      SCOPED_TRACE(::testing::Message() << "call " << call << ", round " << round);
      const auto witness = std::make_shared<Witness>();
      {
        NexoLivePusher pusher;
        pusher.setErrorDelegate(witness);
        pusher.setInfoDelegate(witness);
        pusher.setNetworkDelegate(witness);
        pusher.setBGMDelegate(witness);
        pusher.setCustomFilterDelegate(witness);
        ASSERT_OK(pusher.initWithConfig(config_));
        if (call > 0) {
          ASSERT_OK(pusher.startPreview(NexoPreviewView::offscreen(kWidth, kHeight)));
        }
        const std::string url =
            server_.Url("pending" + std::to_string(round) + "_" + std::to_string(call));
        std::jthread([&] { calls[call](pusher, url); }).join();
        // The later rounds give the work a little more time to be under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
      }
      witness->destroyed = true;
      // Anything left behind would run now.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(server_.WaitUntilIdle());
}

// A stop of the push or the preview, or the pusher's end, that comes while a restart waits out its
// delay ends that delay: it waited for all of it (any length, on the engine's queue), and a restart
// with an hour's delay kept the destructor for an hour. A later restart's delay is whole again.
TEST_F(LifetimeTest, AStopOrTheEndCutsARestartsDelayShort) {
  constexpr int kDelayMs = 2 * std::chrono::milliseconds(kPatience).count();
  enum End { kStopPush, kStopPreview, kDestroy };
  for (const End end_by : {kStopPush, kStopPreview, kDestroy}) {
    SCOPED_TRACE(testing::Message() << "end " << end_by);
    const bool destroy = end_by == kDestroy;
    pusher_ = std::make_unique<NexoLivePusher>();
    AttachListener();
    ASSERT_OK(pusher_->initWithConfig(config_));
    ASSERT_OK(pusher_->startPreview(NexoPreviewView::offscreen(kWidth, kHeight)));
    ASSERT_OK(pusher_->startPush(server_.Url("cut" + std::to_string(end_by))));
    pusher_->restartPushAsync(kDelayMs);
    // The restart has stopped the push, and waits.
    ASSERT_TRUE(WaitUntil([&] { return !pusher_->isPushing(); }));
    std::atomic<bool> done = false;
    std::jthread end([&] {
      if (destroy) {
        pusher_.reset();
      } else {
        EXPECT_OK(end_by == kStopPush ? pusher_->stopPush() : pusher_->stopPreview());
      }
      done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    end.join();
    ASSERT_TRUE(server_.WaitUntilIdle());
    if (destroy) continue;
    EXPECT_FALSE(pusher_->isPushing());
    if (end_by == kStopPreview) continue;
    ASSERT_OK(pusher_->startPush(server_.Url("whole")));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_OK(pusher_->restartPush(300));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    EXPECT_TRUE(pusher_->isPushing());
    EXPECT_OK(pusher_->stopPush());
    ASSERT_TRUE(server_.WaitUntilIdle());
  }
}

TEST_F(LifetimeTest, EachRecoveryStartsOnAKeyFrame) {
  constexpr int kKills = 2;
  const auto server = FaultyServer::Create("rtmp");
  config_.externMainStream = true;
  config_.videoEncodeGop = 1;
  config_.connectRetryCount = 100;
  ASSERT_OK(pusher_->initWithConfig(config_));
  ASSERT_OK(pusher_->startPush(server->Url()));
  const std::jthread feeder = FeedFlashAndBeep(*pusher_);
  for (int kills = 0;; ++kills) {
    ASSERT_TRUE(listener_->Await("ReconnectSuccess", kills));
    AwaitPictures();
    AwaitSound();
    if (kills == kKills) break;
    server->SetRunning(false);
    ASSERT_TRUE(listener_->Await("ReconnectStart", kills + 1));
    server->SetRunning(true);
  }
  ASSERT_OK(pusher_->stopPush());

  const std::vector<Recording> recordings = server->Recordings();
  EXPECT_EQ(recordings.size(), kKills + 1);
  for (const Recording& recording : recordings) {
    EXPECT_EQ(recording.Probe("packet=flags", "v").at(0).front(), 'K');
    EXPECT_FALSE(recording.Brightness().empty());
    EXPECT_FALSE(recording.Sound().empty());
  }
}

TEST_F(LifetimeTest, TheProcessMayEndInMidPush) {
  const VrtcServer realtime;
  for (const std::string way : {"exit", "global", "delegate"}) {
    for (const std::string& url : {server_.Url(way), realtime.Url(way)}) {
      Subprocess application({ProgramPath("exit-in-mid-push"), url, way});
      ASSERT_TRUE(WaitUntil([&] { return !application.IsRunning(); })) << url << " hangs";
      const ProcessResult result = application.Wait();
      EXPECT_EQ(result.exit_code, 0) << url << ", signal " << result.signal << "\n" << result.err;
    }
  }
}

}  // namespace
}  // namespace nexo::test
