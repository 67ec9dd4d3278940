// The engine with its real media plugins and a scripted network.

#include "engine/native_live_pusher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/time_helpers.h"
#include "engine/scripted_pusher.h"
#include "media/packet.h"
#include "platform/sound/wav_writer.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/tones.h"
#include "support/wait.h"

namespace engine {
namespace {

using namespace avcore;
using nexo::test::WaitUntil;
using testing::ElementsAre;
using State = NativeLivePusher::State;

constexpr char kRtmpUrl[] = "rtmp://host/live/secret";
constexpr char kRealtimeUrl[] = "vrtc://host/live/secret";

class EngineTest : public testing::Test {
 protected:
  int Init() { return engine_.InitWithConfig(config_, devices_, OnEvent, this); }
  int InitStream() { return engine_.InitStream(config_, devices_, OnEvent, this); }

  void Push(const char* url) {
    ASSERT_EQ(Init(), kOk);
    ASSERT_EQ(engine_.StartPreview({}), kOk);
    ASSERT_EQ(engine_.StartPush(url), kOk);
  }

  // Of the events raised since the last call, those that are among `wanted`.
  std::vector<int64_t> TakeEvents(const std::vector<int64_t>& wanted) {
    std::vector<int64_t> codes;
    engine_.Invoke(NEXO_FROM_HERE, [&] {
      for (const ExEventMsg& event : std::exchange(events_, {})) {
        if (std::ranges::count(wanted, event.code) > 0) codes.push_back(event.code);
      }
      return kOk;
    });
    return codes;
  }

  // Forgets the events up to and including the one that it waits for.
  LivePusherCallbackData AwaitEvent(int64_t code) {
    LivePusherCallbackData params;
    EXPECT_TRUE(WaitUntil([&] {
      return kOk == engine_.Invoke(NEXO_FROM_HERE, [&] {
        const auto found = std::ranges::find(events_, code, &ExEventMsg::code);
        if (found == events_.end()) return kErrNotFound;
        params = found->params;
        events_.erase(events_.begin(), found + 1);
        return kOk;
      });
    })) << std::hex
        << code;
    return params;
  }

  LivePushStatusInfo Status() {
    LivePushStatusInfo info;
    EXPECT_EQ(engine_.GetLiveInfo(info), kOk);
    return info;
  }

  static bool HasPicture(const nexo::test::ScriptedPusher& pusher, int width, int height) {
    return std::ranges::any_of(pusher.probe().Received<VideoPacket>(), [&](const auto& packet) {
      return packet->width == width && packet->height == height;
    });
  }

  void SendGreyFrame(int width, int height, int rotation, int expected_result = kOk) {
    auto frame = std::make_shared<wend::CustomVideoFrame>();
    frame->size = width * height * 3 / 2;
    frame->data = avbase::AllocateBytes(frame->size);
    std::memset(frame->data.get(), 128, frame->size);
    frame->width = width;
    frame->height = height;
    frame->rotation = rotation;
    frame->pts = GetNowUs();
    EXPECT_EQ(engine_.InputStreamVideoData(std::move(frame)), expected_result);
  }

  static void OnEvent(int32_t code, LivePusherCallbackData& data, void* context) {
    static_cast<EngineTest*>(context)->events_.emplace_back(static_cast<uint32_t>(code), data);
  }

  LivePusherConfig config_ = {.qualityMode = 2,
                              .width = 96,
                              .height = 64,
                              .fps = 10,
                              .encoderMode = 1,
                              .audioScene = 0,
                              .videoFormat = static_cast<int>(ImageFormat::kI420)};
  DeviceNames devices_ = {.cameras = {"pattern"}, .sound = {"tone", "null"}};
  std::vector<ExEventMsg> events_;  // Engine queue only.
  nexo::test::ScriptedPushers pushers_;
  NativeLivePusher engine_{pushers_.Factory()};
};

TEST_F(EngineTest, RefusesCallsInTheWrongState) {
  EXPECT_EQ(engine_.InitWithConfig(config_, devices_, nullptr, this), kErrInvalidParam);
  EXPECT_EQ(engine_.StartPreview({}), kErrInvalidState);
  EXPECT_EQ(engine_.UnInit(), kErrInvalidState);

  ASSERT_EQ(Init(), kOk);
  EXPECT_EQ(Init(), kErrInvalidState);
  EXPECT_EQ(engine_.StartPush(kRtmpUrl), kErrInvalidState);
  EXPECT_EQ(engine_.SetMute(true), kErrInvalidState);
  EXPECT_EQ(engine_.ChangeResolution(-1, 64), kErrInvalidParam);

  ASSERT_EQ(engine_.StartPreview({}), kOk);
  EXPECT_EQ(engine_.StartPush("ftp://host/name"), kErrInvalidParam);
  EXPECT_EQ(engine_.SetMaxVideoBitrate(900), kErrInvalidState);
  EXPECT_EQ(engine_.StopPush(), kErrInvalidState);

  ASSERT_EQ(engine_.StartPush(kRtmpUrl), kOk);
  EXPECT_EQ(engine_.StartPush(kRtmpUrl), kErrAlreadyPushing);
  EXPECT_EQ(engine_.ReconnectPush(kRealtimeUrl), kErrInvalidParam);
  EXPECT_EQ(engine_.UnInit(), kOk);
  EXPECT_EQ(pushers_.rtmp->TakeCalls(), "Init Start Stop Uninit ");
}

TEST_F(EngineTest, CorrectsItsConfiguration) {
  config_ = {
      .width = 1280, .height = 720, .audioSample = 48000, .audioEncoderProfile = kAacLowDelay};
  const nexo::test::LogCapture log;
  ASSERT_EQ(Init(), kOk);
  const LivePusherConfig config = engine_.config();
  EXPECT_EQ(config.audioSample, 44100);
  EXPECT_THAT((std::array{config.fps, config.minBitrate, config.initialBitrate, config.maxBitrate}),
              ElementsAre(20, 600, 1500, 2000));

  // The log of either mode describes the push that is made, not the defaults of its record.
  NativeLivePusher stream_engine(pushers_.Factory());
  const LivePusherEventCallback ignore = [](int32_t, LivePusherCallbackData&, void*) {};
  ASSERT_EQ(stream_engine.InitStream(config_, devices_, ignore, this), kOk);
  const char kPushed[] = "videoEncodingWidht=1280, videoEncodingHeight=720, width=1280";
  EXPECT_EQ(log.Count(kPushed), 2);
  EXPECT_FALSE(log.Contains("videoEncodingWidht=720"));
  EXPECT_EQ(stream_engine.DestroyStream(), kOk);
}

TEST_F(EngineTest, MissingDevicesFailTheirStepAndLeaveItUndone) {
  devices_ = {.cameras = {"/missing/video0", "pattern"}, .sound = {"missing.wav", "null"}};
  EXPECT_EQ(Init(), kErrMicrophoneOpen);
  EXPECT_EQ(engine_.state(), State::kCreated);

  devices_.sound.input = "tone";
  ASSERT_EQ(Init(), kOk);
  EXPECT_EQ(engine_.StartPreview({}), kErrCameraOpen);
  EXPECT_EQ(engine_.state(), State::kInitialized);
  EXPECT_THAT(
      TakeEvents({kEventVideoOutputAttached, kEventVideoOutputReleased, kEventPreviewStarted}),
      ElementsAre(kEventVideoOutputAttached, kEventVideoOutputReleased));
}

TEST_F(EngineTest, AFailedPushStepUndoesThoseBeforeIt) {
  Push(kRtmpUrl);
  ASSERT_EQ(engine_.StopPush(), kOk);
  pushers_.rtmp->TakeCalls();

  pushers_.rtmp->init_result = 77;
  EXPECT_EQ(engine_.StartPush(kRtmpUrl), 77);
  EXPECT_EQ(pushers_.rtmp->TakeCalls(), "Init Uninit ");

  pushers_.rtmp->init_result = kOk;
  engine_.ChangeResolution(0, 0);  // No encoder takes that.
  const nexo::test::LogCapture log;
  EXPECT_EQ(engine_.StartPush(kRtmpUrl), kErrVideoEncoderInterrupted);
  EXPECT_EQ(pushers_.rtmp->TakeCalls(), "Init Start Uninit Stop ");
  EXPECT_TRUE(log.Contains("UninitAudioEncoder result"));
  EXPECT_FALSE(log.Contains("secret"));
  EXPECT_FALSE(engine_.is_pushing());

  engine_.ChangeResolution(128, 64);
  ASSERT_EQ(engine_.StartPush(kRtmpUrl), kOk);
  EXPECT_TRUE(WaitUntil([&] { return HasPicture(*pushers_.rtmp, 128, 64); }));
}

TEST_F(EngineTest, AFailedAudioEncoderEndsAStreamPush) {
  config_.audioEncoderProfile = 99;
  ASSERT_EQ(InitStream(), kOk);
  EXPECT_NE(engine_.StartPushStream(kRtmpUrl), kOk);
  EXPECT_FALSE(pushers_.rtmp->IsConnected());
  EXPECT_EQ(engine_.state(), State::kInitialized);
}

TEST_F(EngineTest, ARestartShowsAsOneEvent) {
  Push(kRtmpUrl);
  const std::vector<int64_t> wanted = {kEventPushStarted, kEventPushStopped, kEventPushRestarted,
                                       kEventPreviewStarted, kEventPreviewStopped};
  TakeEvents(wanted);
  ASSERT_EQ(engine_.Restart(0), kOk);
  pushers_.rtmp->Notify(kEventPushStarted);
  EXPECT_THAT(TakeEvents(wanted), ElementsAre(kEventPreviewStopped, kEventPreviewStarted,
                                              kEventPushRestarted, kEventPushStarted));
}

TEST_F(EngineTest, EventsThatAreQueuedWhenTheContextIsClearedAreLost) {
  Push(kRtmpUrl);
  engine_.Invoke(NEXO_FROM_HERE, [&] {
    pushers_.rtmp->Notify(kEventSeiSent);
    engine_.ClearEventContext();
    return kOk;
  });
  EXPECT_THAT(TakeEvents({kEventSeiSent}), testing::IsEmpty());
}

// An event whose thread is slow to hand it on, once it has its place among the events, still
// reaches the application before those raised after it on other threads: the connection is lost
// before it is found again.
TEST_F(EngineTest, EventsReachTheApplicationInTheOrderInWhichTheyWereRaised) {
  std::promise<void> numbered;
  std::promise<void> go_on;
  engine_.SetEventNumberedHookForTesting([&, go = go_on.get_future().share()](int64_t code) {
    if (code != kEventConnectionLost) return;
    numbered.set_value();
    go.wait();
  });
  Push(kRtmpUrl);
  std::thread lost([&] { pushers_.rtmp->Notify(kEventConnectionLost); });
  numbered.get_future().wait();
  pushers_.rtmp->Notify(kEventReconnectSucceeded);
  // The later event's task has run once the queue answers.
  engine_.Invoke(NEXO_FROM_HERE, [] { return kOk; });
  go_on.set_value();
  lost.join();
  EXPECT_THAT(TakeEvents({kEventConnectionLost, kEventReconnectSucceeded}),
              ElementsAre(kEventConnectionLost, kEventReconnectSucceeded));
}

// What the pusher's queue says during a connect waits behind the connect's task, and then follows
// the start that was raised before it, however slowly the connect's thread hands the start on.
TEST_F(EngineTest, TheFirstFrameSentIsToldAfterTheStartRaisedBeforeIt) {
  engine_.SetEventNumberedHookForTesting([&](int64_t code) {
    if (code != kEventPushStarted) return;
    pushers_.rtmp->plugin()->GetTaskQueue()->Invoke(
        NEXO_FROM_HERE, [&] { return pushers_.rtmp->Notify(kEventFirstFrameSent); });
  });
  Push(kRtmpUrl);
  EXPECT_THAT(TakeEvents({kEventPushStarted, kEventFirstFrameSent}),
              ElementsAre(kEventPushStarted, kEventFirstFrameSent));
}

// A push that starts the camera itself sends the camera's first picture, taken as it starts,
// whatever the camera's rate: a clip of one picture in 10 s is not silent for its first 10 s (the
// sound waits for the first picture). The clock stands still, so only a picture due at once can
// reach the pusher.
TEST(EngineFirstPicture, APushThatStartsTheCameraSendsItsFirstPictureAtOnce) {
  for (const char* url : {kRtmpUrl, kRealtimeUrl}) {
    SCOPED_TRACE(url);
    nexo::test::ManualClock clock;
    const nexo::test::TempDir dir;
    std::string clip = "YUV4MPEG2 W96 H64 F1:10 XCOLORRANGE=FULL\n";
    for (const char level : {'a', 'b'}) clip += "FRAME\n" + std::string(96 * 64 * 3 / 2, level);
    nexo::test::WriteText(dir.File("clip.y4m"), clip);
    nexo::test::ScriptedPushers pushers;
    NativeLivePusher engine{pushers.Factory()};
    const LivePusherConfig config = {.qualityMode = 2,
                                     .width = 96,
                                     .height = 64,
                                     .fps = 1,
                                     .encoderMode = 1,
                                     .audioScene = 0,
                                     .videoFormat = static_cast<int>(ImageFormat::kI420)};
    ASSERT_EQ(engine.InitWithConfig(
                  config, {.cameras = {dir.File("clip.y4m")}, .sound = {"tone", "null"}},
                  [](int32_t, LivePusherCallbackData&, void*) {}, nullptr),
              kOk);
    ASSERT_EQ(engine.StartPreview({}, /*camera_with_push=*/true), kOk);
    ASSERT_EQ(engine.StartPush(url), kOk);
    const auto& pusher = url == kRtmpUrl ? pushers.rtmp : pushers.realtime;
    ASSERT_TRUE(pusher);
    EXPECT_TRUE(WaitUntil([&] { return !pusher->probe().Received<VideoPacket>().empty(); }))
        << "no picture reached the pusher";
    EXPECT_EQ(engine.StopPreview(), kOk);
    EXPECT_EQ(engine.UnInit(), kOk);
  }
}

TEST_F(EngineTest, AnOverloadedEncoderSlowsTheCamera) {
  Push(kRtmpUrl);
  // The report counts only while the camera has a rate to lower.
  ASSERT_TRUE(WaitUntil([&] {
    pushers_.rtmp->Send(std::make_shared<VideoEncoderStateRsp>(kEncoderQueueFull, 3));
    return engine_.Invoke(NEXO_FROM_HERE, [&] {
      return static_cast<int>(
          std::ranges::count(events_, kEventFrameRateChanged, &ExEventMsg::code));
    });
  }));
  AwaitEvent(kErrLowPerformance);
  EXPECT_EQ(AwaitEvent(kEventFrameRateChanged).param2, 1);
}

TEST_F(EngineTest, EverythingFollowsTheRunningPusherAfterAChangeOfTransport) {
  config_.audioSample = 32000;
  Push(kRtmpUrl);
  ASSERT_EQ(engine_.StopPush(), kOk);
  pushers_.rtmp->TakeCalls();
  ASSERT_EQ(engine_.StartPush(kRealtimeUrl), kOk);
  EXPECT_EQ(pushers_.realtime->request().audio_sample_rate, 44100);
  EXPECT_EQ(Status().rtt, kVrtcPusherPluginId);

  pushers_.realtime->SetLink({.bandwidth_bps = 640'000});
  EXPECT_EQ(AwaitEvent(kEventBitrateAdjusted).param2, 640'000);
  EXPECT_EQ(Status().videoEncodeParam, 640);
  AwaitEvent(kEventMediaInfoDue);

  const uint8_t sei[] = {1};
  engine_.AddSeiInfo(sei, {.source = SeiSource::kDelayReport});
  engine_.AddSeiInfo(sei, {});
  engine_.ReconnectPush(kRealtimeUrl);
  engine_.StopPush();
  EXPECT_EQ(pushers_.realtime->TakeCalls(), "Init Start AddSei Reconnect Stop Uninit ");
  EXPECT_EQ(pushers_.rtmp->TakeCalls(), "");
}

TEST_F(EngineTest, APoorEstimateIsReportedAndSoIsTheRecovery) {
  Push(kRealtimeUrl);
  pushers_.realtime->SetLink({.bandwidth_bps = 100'000});
  EXPECT_EQ(AwaitEvent(kErrNetworkTooPoor).param2, 100'000);
  pushers_.realtime->SetLink({.bandwidth_bps = 500'000});
  AwaitEvent(kEventNetworkRecovered);
  EXPECT_EQ(Status().videoEncodeParam, 500);
}

// An ended push's figures say what it aimed at, the bitrate it was lowered to, not the 0 of an
// encoder that has stopped.
TEST_F(EngineTest, AnEndedPushKeepsTheBitrateItAimedAtLast) {
  Push(kRealtimeUrl);
  pushers_.realtime->SetLink({.bandwidth_bps = 640'000});
  EXPECT_EQ(AwaitEvent(kEventBitrateAdjusted).param2, 640'000);
  ASSERT_EQ(engine_.StopPush(), kOk);
  EXPECT_EQ(Status().videoEncodeParam, 640);
  ASSERT_TRUE(engine_.ended_push());
  EXPECT_EQ(engine_.ended_push()->target_kbps, 640);
}

// A transport that throws pictures out as it winds up, after the push's figures were read: the
// pictures it had counted sent are lost, in the ended push's totals and its figures. The pushes
// are given no picture, so that every count is the transport's own: a camera would give as many
// as the push's time lets it, which a busy machine draws out past those the transport counts.
TEST_F(EngineTest, PicturesThatTheTransportThrowsOutAsItWindsUpAreLost) {
  ASSERT_EQ(InitStream(), kOk);
  const auto ended = [&](int64_t sent_at_uninit) {
    EXPECT_EQ(engine_.StartPushStream(kRealtimeUrl), kOk);
    pushers_.realtime->video_sent = 20;
    pushers_.realtime->video_sent_at_uninit = sent_at_uninit;
    EXPECT_EQ(engine_.StopPushStream(), kOk);
    EXPECT_TRUE(engine_.ended_push());
    return engine_.ended_push().value_or(NativeLivePusher::PushTotals{});
  };
  const NativeLivePusher::PushTotals whole = ended(-1);
  EXPECT_EQ(whole.sent, 20);
  const NativeLivePusher::PushTotals cut = ended(15);
  EXPECT_EQ(cut.sent, 15);
  EXPECT_GE(cut.lost, 5);
  EXPECT_EQ(Status().totalFramesOfUploadedVideo, 15);
  // Pictures that it sent meanwhile, as it stopped, are sent: none was lost on its way here.
  const NativeLivePusher::PushTotals more = ended(25);
  EXPECT_EQ(more.sent, 25);
  EXPECT_EQ(more.lost, 0);
  EXPECT_EQ(Status().totalFramesOfUploadedVideo, 25);
}

// The transport is made once and serves every push, and its counts of what it dropped run on:
// each push's figures, as it runs and once it has ended, hold what was dropped in it alone. No
// picture is given, so that every count is the transport's own.
TEST_F(EngineTest, EachPushCountsTheDropsOfItsOwnAlone) {
  ASSERT_EQ(InitStream(), kOk);
  const struct {
    int64_t pictures_dropped;  // The transport's counts once the push has run.
    int64_t sound_dropped;
    int64_t pictures_lost;  // This push's.
    int64_t sound_lost;
  } pushes[] = {{7, 3, 7, 3}, {7, 3, 0, 0}, {9, 3, 2, 0}, {9, 8, 0, 5}};
  for (const auto& push : pushes) {
    SCOPED_TRACE(push.pictures_dropped * 100 + push.sound_dropped);
    ASSERT_EQ(engine_.StartPushStream(kRealtimeUrl), kOk);
    pushers_.realtime->video_dropped = push.pictures_dropped;
    pushers_.realtime->audio_dropped = push.sound_dropped;
    const LivePushStatusInfo running = Status();
    EXPECT_EQ(running.totalDurationOfDropingVideoFrames, push.pictures_lost);
    EXPECT_EQ(running.totalDurationOfDropingAudioFrames, push.sound_lost);
    ASSERT_EQ(engine_.StopPushStream(), kOk);
    const std::optional<NativeLivePusher::PushTotals> ended = engine_.ended_push();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->lost, push.pictures_lost);
    EXPECT_EQ(ended->sound_lost, push.sound_lost);
    const LivePushStatusInfo after = Status();
    EXPECT_EQ(after.totalDurationOfDropingVideoFrames, push.pictures_lost);
    EXPECT_EQ(after.totalDurationOfDropingAudioFrames, push.sound_lost);
  }
}

TEST_F(EngineTest, AResolutionStepChangesThePicturesAndTheirRates) {
  config_.qualityMode = 0;
  config_.width = 960;
  config_.height = 544;
  config_.enableAutoResolution = true;
  ASSERT_EQ(InitStream(), kOk);
  ASSERT_EQ(engine_.StartPreviewStream({}), kOk);
  ASSERT_EQ(engine_.StartPushStream(kRealtimeUrl), kOk);

  pushers_.realtime->SetLink({.bandwidth_bps = 700'000});
  const LivePusherCallbackData sizes = AwaitEvent(kEventResolutionChanged);
  EXPECT_THAT((std::array{sizes.param1, sizes.param2, sizes.param3, sizes.param4}),
              ElementsAre(960, 544, 640, 368));
  EXPECT_EQ(engine_.config().maxBitrate, 1000);
  SendGreyFrame(96, 64, 0);
  EXPECT_TRUE(WaitUntil([&] { return HasPicture(*pushers_.realtime, 640, 368); }));
}

// An application's encoder may change its SPS or PPS without changing the picture's size; the
// stream then needs a new sequence header.
TEST_F(EngineTest, AnEncodedKeyFrameWithNewParameterSetsSaysSo) {
  config_.width = 64;
  config_.height = 64;
  ASSERT_EQ(InitStream(), kOk);
  ASSERT_EQ(engine_.StartPreviewStream({}), kOk);
  ASSERT_EQ(engine_.StartPushStream(kRtmpUrl), kOk);
  const auto key_frame = [](uint8_t level, uint8_t pps) {
    return std::vector<uint8_t>{0, 0,    0,   4, 0x67, 0x42, 0, level, 0,    0,   0,
                                2, 0x68, pps, 0, 0,    0,    3, 0x65,  0x88, 0x80};
  };
  const std::vector<uint8_t> picture = {0, 0, 0, 3, 0x41, 0x9a, 0x02};
  struct Sent {
    std::vector<uint8_t> data;
    FrameKind kind;
    int width;
  };
  const std::vector<Sent> sent = {
      {key_frame(30, 0xce), FrameKind::kVideoKey, 64},  // The first.
      {picture, FrameKind::kVideo, 64},
      {key_frame(30, 0xce), FrameKind::kVideoKey, 64},  // The same again.
      {key_frame(31, 0xce), FrameKind::kVideoKey, 64},  // Another level.
      {key_frame(31, 0xcf), FrameKind::kVideoKey, 64},  // Another PPS.
      {key_frame(31, 0xcf), FrameKind::kVideoKey, 96},  // Another size alone.
      {key_frame(31, 0xcf), FrameKind::kVideoKey, 96},
  };
  int64_t pts_us = GetNowUs();
  for (const Sent& frame : sent) {
    ASSERT_EQ(engine_.InputEncodedVideoData({.data = frame.data,
                                             .pts_us = pts_us,
                                             .dts_us = pts_us,
                                             .kind = frame.kind,
                                             .width = frame.width,
                                             .height = 64}),
              kOk);
    pts_us += 50'000;
  }
  ASSERT_TRUE(WaitUntil(
      [&] { return pushers_.rtmp->probe().Received<VideoPacket>().size() == sent.size(); }));
  std::string changes;
  for (const auto& packet : pushers_.rtmp->probe().Received<VideoPacket>()) {
    changes += !IsKey(packet->kind) ? 'P' : packet->parameter_sets_changed ? 'N' : 'K';
  }
  EXPECT_EQ(changes, "NPKNNNK");
}

// The figures read while an application's picture is being copied in, once it is the push's and
// before it waits in its queue: the picture is on its way, and not lost. Before, such a reading
// took it for lost, and as the count of the lost never goes down, the ended push counted it both
// sent and lost.
TEST_F(EngineTest, APictureReadWhileItIsCopiedInIsNotTakenForLost) {
  ASSERT_EQ(InitStream(), kOk);
  ASSERT_EQ(engine_.StartPushStream(kRtmpUrl), kOk);
  const auto& probe = pushers_.rtmp->probe();
  constexpr int kPictures = 3;
  for (int picture = 0; picture < kPictures; ++picture) {
    SCOPED_TRACE(picture);
    auto frame = std::make_shared<wend::CustomVideoFrame>();
    frame->size = config_.width * config_.height * 3 / 2;
    frame->width = config_.width;
    frame->height = config_.height;
    frame->pts = GetNowUs();
    int64_t lost_meanwhile = -1;
    const int result = engine_.InputStreamVideoData(frame, [&](wend::CustomVideoFrame& copy) {
      lost_meanwhile = Status().totalDurationOfDropingVideoFrames;
      copy.data = avbase::AllocateBytes(copy.size);
      std::memset(copy.data.get(), 128, copy.size);
    });
    ASSERT_EQ(result, kOk);
    EXPECT_EQ(lost_meanwhile, 0);
    ASSERT_TRUE(WaitUntil([&] { return std::ssize(probe.Received<VideoPacket>()) > picture; }));
    // The transport has sent it.
    pushers_.rtmp->video_sent = std::ssize(probe.Received<VideoPacket>());
  }
  EXPECT_EQ(Status().totalDurationOfDropingVideoFrames, 0);
  ASSERT_EQ(engine_.StopPushStream(), kOk);
  const std::optional<NativeLivePusher::PushTotals> totals = engine_.ended_push();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->sent, kPictures);
  EXPECT_EQ(totals->lost, 0);
}

// An application's picture is timed by when it was handed in, not by when the input's thread came
// to it: the first here is copied in slowly, so it reaches that thread about when the second is
// handed in, yet the two are stamped as far apart as they were handed in.
TEST_F(EngineTest, AnApplicationsPictureIsTimedByWhenItWasHandedIn) {
  ASSERT_EQ(InitStream(), kOk);
  ASSERT_EQ(engine_.StartPushStream(kRtmpUrl), kOk);
  constexpr auto kCopying = std::chrono::milliseconds(150);
  const auto hand_in = [&](std::chrono::milliseconds copying) {
    auto frame = std::make_shared<wend::CustomVideoFrame>();
    frame->size = config_.width * config_.height * 3 / 2;
    frame->width = config_.width;
    frame->height = config_.height;
    frame->pts = GetNowUs();
    ASSERT_EQ(engine_.InputStreamVideoData(frame,
                                           [&](wend::CustomVideoFrame& copy) {
                                             copy.data = avbase::AllocateBytes(copy.size);
                                             std::memset(copy.data.get(), 128, copy.size);
                                             std::this_thread::sleep_for(copying);
                                           }),
              kOk);
  };
  hand_in(kCopying);
  hand_in(std::chrono::milliseconds(0));
  const auto& probe = pushers_.rtmp->probe();
  ASSERT_TRUE(WaitUntil([&] { return probe.Received<VideoPacket>().size() >= 2; }));
  const auto packets = probe.Received<VideoPacket>();
  EXPECT_GE(packets[1]->timestamp - packets[0]->timestamp,
            std::chrono::microseconds(kCopying).count());
  ASSERT_EQ(engine_.StopPushStream(), kOk);
}

TEST_F(EngineTest, WithoutAPreviewTheCanvasTurnsThePicturesOfEachPush) {
  config_.orientaion = 90;
  ASSERT_EQ(InitStream(), kOk);
  for (size_t push = 0; push < 2; ++push) {
    ASSERT_EQ(engine_.StartPushStream(kRtmpUrl), kOk);
    const auto& probe = pushers_.rtmp->probe();
    const size_t before = probe.Received<VideoPacket>().size();
    SendGreyFrame(64, 64, 90, kErrInvalidParam);
    SendGreyFrame(96, 64, 90);
    EXPECT_TRUE(WaitUntil([&] { return probe.Received<VideoPacket>().size() > before; }));
    ASSERT_EQ(engine_.StopPushStream(), kOk);
    EXPECT_THAT(TakeEvents({kEventVideoOutputAttached, kEventVideoOutputReleased}),
                ElementsAre(kEventVideoOutputAttached, kEventVideoOutputReleased));
  }
}

// Holds the render thread in the filter until it is opened.
struct FilterGate {
  static int Process(int texture, int, int, void*, void* context) {
    auto& gate = *static_cast<FilterGate*>(context);
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.open; });
    return texture;
  }
  void Open() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
};

// Ends the preview before the gate it names goes, however the test ends: the renderer calls the
// filter until the preview ends, and a closed gate would hold it there.
struct PreviewEndsBefore {
  ~PreviewEndsBefore() {
    gate.Open();
    engine.StopPreview();
  }
  FilterGate& gate;
  NativeLivePusher& engine;
};

// Pictures that still wait for the renderer when the push stops never reach the stream: once the
// push has ended they are among its drops, whatever the pusher's own counts became at its end.
TEST_F(EngineTest, PicturesLeftOnTheirWayAtTheEndOfAPushCountAsDropped) {
  const nexo::test::LogCapture log;
  FilterGate gate;
  const PreviewEndsBefore preview_ends{gate, engine_};
  ASSERT_EQ(engine_.SetCustomFilterCallbacks(
                &gate, [](void*, void*) {}, FilterGate::Process, [](void*) {},
                [](void*) { return false; }),
            kOk);
  Push(kRtmpUrl);
  // Those that waited when the push's road was laid went to the preview alone, and so may the one
  // picture that the camera had given then and not yet handed on. The figures are read once a
  // second on the engine's queue: the first reading that differs from the one before the push
  // was read after its road was laid, and once another has reached the renderer since, all that
  // come after it are the push's.
  int held = Status().videoFramesInRenderBuffer;
  for (int readings = 0; readings < 2; ++readings) {
    const int before = held;
    ASSERT_TRUE(WaitUntil([&] { return (held = Status().videoFramesInRenderBuffer) > before; }));
  }
  int waiting = 0;
  EXPECT_TRUE(
      WaitUntil([&] { return (waiting = Status().videoFramesInRenderBuffer) >= held + 2; }));
  // The push ends while the renderer is held, so that the pictures still wait when it counts.
  std::thread stop([&] { EXPECT_EQ(engine_.StopPush(), kOk); });
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("push ended"); }));
  gate.Open();
  stop.join();
  EXPECT_GE(Status().totalDurationOfDropingVideoFrames, waiting - held);
}

// Counts the pictures that the detector is shown.
struct ShownPictures {
  static intptr_t Process(uint8_t*, int, int, int, int, void*, void* context) {
    ++static_cast<ShownPictures*>(context)->count;
    return 0;
  }
  std::atomic<int> count = 0;
};

// The pictures that the camera gives while a push lays its road to the encoder go to the preview
// alone: every picture that the ended push counts lost was given up by a plugin, or still on its
// way when it ended, and none is lost without a place. The road is laid once the camera has given
// pictures since the push began; the renderer is held, so that nothing reaches the stream and
// what the camera gives afterwards waits for it.
TEST_F(EngineTest, EveryPictureThatAPushLosesIsLostSomewhere) {
  const nexo::test::LogCapture log;
  FilterGate gate;
  const PreviewEndsBefore preview_ends{gate, engine_};
  ASSERT_EQ(engine_.SetCustomFilterCallbacks(
                &gate, [](void*, void*) {}, FilterGate::Process, [](void*) {},
                [](void*) { return false; }),
            kOk);
  ShownPictures shown;
  ASSERT_EQ(
      engine_.SetCustomDetectorCallbacks(
          &shown, [](void*) {}, ShownPictures::Process, [](void*) {}, [](void*) { return true; }),
      kOk);
  pushers_.on_init = [&] {
    const int before = shown.count;
    EXPECT_TRUE(WaitUntil([&] { return shown.count >= before + 4; }));
  };
  Push(kRtmpUrl);
  // Those that wait from now on were given once the road was laid.
  const int held = Status().videoFramesInRenderBuffer;
  EXPECT_TRUE(WaitUntil([&] { return Status().videoFramesInRenderBuffer >= held + 2; }));
  std::thread stop([&] { EXPECT_EQ(engine_.StopPush(), kOk); });
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("push ended"); }));
  gate.Open();
  stop.join();
  EXPECT_EQ(engine_.StopPreview(), kOk);

  const std::optional<NativeLivePusher::PushTotals> totals = engine_.ended_push();
  ASSERT_TRUE(totals);
  long given = -1, sent = -1, lost = -1, waiting = -1;
  for (const std::string& line : log.lines()) {
    const size_t at = line.find("push ended: ");
    if (at == line.npos) continue;
    std::sscanf(line.c_str() + at,
                "push ended: %ld pictures given, %ld sent, %ld lost, of which %ld", &given, &sent,
                &lost, &waiting);
    break;
  }
  ASSERT_GE(waiting, 1);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(lost, totals->lost);
  EXPECT_EQ(given, lost);
  // Those that no plugin gave up are those that were on their way.
  EXPECT_EQ(totals->unsettled, waiting);
}

// The speaker pulls the music past the engine's queue: while a long task holds that queue (an
// application's call, or a push that stops on a busy machine) the music goes on at the speaker's
// pace, rather than wait and then rush through what it missed. The music opens with seconds of
// silence, so that the tone that the mix then hears was pulled while the engine was held.
TEST_F(EngineTest, MusicGoesOnWhileTheEnginesQueueIsHeld) {
  constexpr platform::PcmFormat kMono = {48000, 1};
  constexpr int kHeardPeak = 1000;
  devices_.sound = {"silence", "null"};
  const nexo::test::TempDir dir;
  std::vector<int16_t> music(2 * kMono.sample_rate);
  const std::vector<int16_t> tone = nexo::test::Tone(1000, kMono.sample_rate, kMono.sample_rate);
  music.insert(music.end(), tone.begin(), tone.end());
  const std::string path = dir.File("music.wav");
  ASSERT_TRUE(platform::WavWriter::Create(path, kMono)->Write(music));
  Push(kRtmpUrl);
  ASSERT_EQ(engine_.startBGMAsync(path), kOk);
  AwaitEvent(kEventBgmOpened);

  std::promise<void> heard;
  std::promise<bool> heard_while_held;
  engine_.Post(NEXO_FROM_HERE, [&, go = heard.get_future().share()] {
    heard_while_held.set_value(go.wait_for(2 * nexo::test::kPatience) == std::future_status::ready);
  });
  EXPECT_TRUE(WaitUntil([&] { return Status().audioMixVolume > kHeardPeak; }));
  heard.set_value();
  EXPECT_TRUE(heard_while_held.get_future().get());
}

}  // namespace
}  // namespace engine
