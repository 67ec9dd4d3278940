/*
 * Tests the sending engine as a host uses it, followed by the parts that divide bandwidth, hold
 * the network state and pass reports to the host. QosEngineTest changes streams or delivers
 * notifications, flushes, and then reads what the callbacks recorded. The advice and milestones
 * are kept under a mutex, the plain counters in atomics. Time comes from a manual clock, so waits
 * happen when a test advances it. The later tests build a Call, a WorkerQueue and a HostAdapter
 * directly, without an engine around them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "realtime/qos/engine/bandwidth_distributor.h"
#include "realtime/qos/engine/host_adapter.h"
#include "realtime/qos/qos_engine.h"
#include "realtime/qos/receive_side.h"
#include "realtime/qos/simulated_push.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace rtqos {
namespace {

using namespace nexo::test;
using testing::ElementsAre;
using testing::IsEmpty;
using enum StreamOperation;
using Profiles = std::vector<rqse_stream_profile_s>;

constexpr char kSmallLabel[] = "cygnet_video_camera_small";
constexpr char kScreenLabel[] = "cygnet_video_screen_share";
constexpr uint32_t kSmallSsrc = 2001;
constexpr uint32_t kScreenSsrc = 2002;
constexpr uint8_t kSlice[] = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr rqse_video_frame_s kVideoFrame{
    .width = 1280, .height = 720, .payload = kSlice, .is_key_frame = true};
constexpr rqse_audio_frame_s kAudioFrame{.payload_type = 111, .payload = kSlice, .audio_level = 40};

// The layers share everything with the ordinary video profile except SSRC, label and maximum.
rqse_stream_profile_s Layer(uint32_t ssrc, const char* label, uint32_t max_bps) {
  rqse_stream_profile_s profile = VideoProfile(max_bps);
  profile.ssrc = ssrc;
  profile.msid = label;
  return profile;
}

// The engine has no peer, so its estimate stays at the first one, 800 kbit/s.
class QosEngineTest : public testing::Test {
 protected:
  QosEngineTest() { engine_.UpdateGrayConfig(rtqos::kDefaultGrayFlags, {}); }

  void Apply(const Profiles& profiles, StreamOperation operation) {
    // The update and its callbacks are finished when the flush returns, so a test may check
    // results right after this.
    engine_.UpdateStreams(profiles, operation);
    engine_.Flush();
  }

  void Notify(const notify_event_info& info) {
    engine_.OnReceivedNotify(info);
    engine_.Flush();
  }

  std::vector<uint32_t> PublishedSsrcs() {
    std::vector<uint32_t> ssrcs;
    // Reading the status also begins a new counting period, so counters have to be checked before
    // this is called.
    for (const auto& stream : engine_.GetStatus().streams) ssrcs.push_back(stream.ssrc);
    return ssrcs;
  }

  UpdateStatusResult Advice(uint32_t ssrc) {
    const std::scoped_lock lock(mutex_);
    // An SSRC that has had no advice yields an empty result, which is also stored in the map.
    return advice_[ssrc];
  }

  void Record(const UpdateStatusResult& status) {
    const std::scoped_lock lock(mutex_);
    advice_[status.ssrc] = status;
  }

  void Record(const network_event_t& event) {
    const std::scoped_lock lock(mutex_);
    milestones_.push_back(event.type);
  }

  ManualClock clock_;
  LogCapture log_{rtc::LS_INFO};
  std::mutex mutex_;
  std::map<uint32_t, UpdateStatusResult> advice_;
  std::vector<network_event_t::Type> milestones_;
  std::atomic<int> packets_ = 0;
  std::atomic<int> key_frame_requests_ = 0;
  std::atomic<uint32_t> audio_bps_ = 0;
  // Declared last and so destroyed first: its callbacks use the clock, the log, the mutex and the
  // records above.
  QosEngine engine_{{
      .send_rtp = [this](auto, auto&) { ++packets_; },
      .audio_strategy = [this](auto& strategy) { audio_bps_ = strategy.bitrate_bps; },
      .video_status_strategy = [this](const UpdateStatusResult& status) { Record(status); },
      .video_event_strategy = [this](auto& event) { key_frame_requests_ += event.key; },
      .qos_event = [this](const network_event_t& event) { Record(event); },
  }};
};

TEST_F(QosEngineTest, PublishesWhatItIsToldAndRefusesTheRest) {
  rqse_stream_profile_s other_audio = AudioProfile();
  other_audio.ssrc = 1;
  rqse_stream_profile_s bad_ids = Layer(kSmallSsrc, kSmallLabel, 200'000);
  // Zero is no valid ID, 261 would turn into 5 if cut to eight bits, and the last URI is unknown.
  // The stream itself is still published, without these three.
  bad_ids.extensions = {{bad_ids.extensions[0].uri, 0}, {bad_ids.extensions[0].uri, 261}, {"?", 3}};
  Apply({AudioProfile(), other_audio, bad_ids, VideoProfile(), VideoProfile()}, kAdd);
  // The second audio stream is refused and the repeated video profile is published once.
  EXPECT_THAT(PublishedSsrcs(), ElementsAre(kVideoSsrc, kSmallSsrc, kAudioSsrc));
  EXPECT_EQ(log_.Count("header extension refused"), 3);
  EXPECT_FALSE(engine_.AddAudioFrame(1, kAudioFrame));
  EXPECT_FALSE(engine_.AddVideoFrame(kAudioSsrc, kVideoFrame));

  // The list replaces what was published, so the other audio stream now gets the place of the
  // first. Four video streams are the limit: 5, 6 and 7 join the existing one and 8 is turned
  // away. The status lists video by SSRC and audio last.
  Apply({other_audio, VideoProfile(), Layer(5, "a", 1), Layer(6, "b", 1), Layer(7, "c", 1),
         Layer(8, "d", 1)},
        kAll);
  EXPECT_THAT(PublishedSsrcs(), ElementsAre(5, 6, 7, kVideoSsrc, 1));
  Apply({Layer(6, "b", 1), other_audio}, kDelete);
  EXPECT_THAT(PublishedSsrcs(), ElementsAre(5, 7, kVideoSsrc));
  // An empty full list removes everything that is left.
  Apply({}, kAll);
  EXPECT_THAT(PublishedSsrcs(), IsEmpty());
  EXPECT_TRUE(log_.Contains("call do reset"));
}

TEST_F(QosEngineTest, ASuspendedStreamGetsNeitherFramesNorBandwidth) {
  Apply({AudioProfile(), VideoProfile()}, kAdd);
  // This is 60,000 less than the estimate of 800,000.
  EXPECT_EQ(Advice(kVideoSsrc).br, 740'000);
  EXPECT_EQ(audio_bps_, 24'576u);

  // The audio profile stands second in this list and its stream goes on; named alone below, it is
  // suspended.
  Apply({VideoProfile(), AudioProfile()}, kSuspend);
  EXPECT_EQ(Advice(kVideoSsrc).br, 0);
  EXPECT_FALSE(engine_.AddVideoFrame(kVideoSsrc, kVideoFrame));
  EXPECT_TRUE(engine_.AddAudioFrame(kAudioSsrc, kAudioFrame));
  Apply({AudioProfile()}, kSuspend);
  EXPECT_FALSE(engine_.AddAudioFrame(kAudioSsrc, kAudioFrame));

  Apply({VideoProfile()}, kResume);
  EXPECT_TRUE(engine_.AddVideoFrame(kVideoSsrc, kVideoFrame));
  // The last five bytes alone are a payload that the stream cannot packetise.
  EXPECT_FALSE(engine_.AddVideoFrame(kVideoSsrc, {.payload = std::span(kSlice).last(5)}));
  // The module packetises H.264 and HEVC alone.
  rqse_stream_profile_s vp8 = Layer(kScreenSsrc, kScreenLabel, 200'000);
  vp8.codec = "VP8";
  Apply({vp8}, kAdd);
  // Makes sure that the refusal below is due to the codec and not to a lack of bandwidth.
  ASSERT_GT(Advice(kScreenSsrc).br, 0);
  rqse_video_frame_s frame = kVideoFrame;
  frame.codec_kind = FrameCodecKind::kVp8;
  EXPECT_FALSE(engine_.AddVideoFrame(kScreenSsrc, frame));
  frame.codec_kind = FrameCodecKind::kH264;
  EXPECT_TRUE(engine_.AddVideoFrame(kVideoSsrc, frame));

  // An update changes the limits of a running stream, and the advice follows both the new maximum
  // and the new size.
  rqse_stream_profile_s smaller = VideoProfile(300'000);
  smaller.width = 640;
  smaller.height = 360;
  Apply({smaller}, kUpdate);
  EXPECT_EQ(Advice(kVideoSsrc).br, 300'000);
  EXPECT_EQ(Advice(kVideoSsrc).w, 640);
}

// A video frame that the engine refuses never reaches the receiver: it counts among the frames
// thrown out, once however often it is offered; a frame taken and sound refused do not.
TEST_F(QosEngineTest, EachVideoFrameItRefusesCountsOnceAsThrownOut) {
  Apply({AudioProfile(), VideoProfile()}, kAdd);
  // The capture time tells frames apart, so two offers with the same one are the same frame.
  const auto at = [](int64_t ms) {
    rqse_video_frame_s frame = kVideoFrame;
    frame.capture_time_us = ms * 1000;
    return frame;
  };
  ASSERT_TRUE(engine_.AddVideoFrame(kVideoSsrc, at(1000)));
  EXPECT_EQ(engine_.VideoFramesThrownOut(), 0);
  Apply({VideoProfile()}, kSuspend);
  EXPECT_FALSE(engine_.AddVideoFrame(kVideoSsrc, at(1033)));
  // The second offer of 1033 adds nothing to the count.
  EXPECT_FALSE(engine_.AddVideoFrame(kVideoSsrc, at(1033)));
  Apply({AudioProfile()}, kSuspend);
  EXPECT_FALSE(engine_.AddAudioFrame(kAudioSsrc, kAudioFrame));
  EXPECT_EQ(engine_.VideoFramesThrownOut(), 1);
  Apply({VideoProfile()}, kResume);
  // One that the stream cannot packetise, and one of a stream that is not published.
  rqse_video_frame_s cut = at(1066);
  cut.payload = std::span(kSlice).last(5);
  EXPECT_FALSE(engine_.AddVideoFrame(kVideoSsrc, cut));
  // The stream need not exist for its refused frame to count.
  EXPECT_FALSE(engine_.AddVideoFrame(kSmallSsrc, at(1100)));
  EXPECT_TRUE(engine_.AddVideoFrame(kVideoSsrc, at(1133)));
  // The three are 1033, 1066 and 1100; the repeated offer, the refused sound and the two frames
  // taken are not among them.
  EXPECT_EQ(engine_.VideoFramesThrownOut(), 3);
}

TEST_F(QosEngineTest, BandwidthAndPaddingFollowTheSubscribers) {
  Apply({VideoProfile(600'000), Layer(kSmallSsrc, kSmallLabel, 200'000)}, kAdd);
  EXPECT_EQ(Advice(kVideoSsrc).br, 600'000);
  // While nothing is known of subscribers the larger stream gets bandwidth and the small one none,
  // so even a sound frame for it is refused.
  EXPECT_EQ(Advice(kSmallSsrc).br, 0);
  EXPECT_FALSE(engine_.AddVideoFrame(kSmallSsrc, kVideoFrame));
  EXPECT_FALSE(log_.Contains("padding_prefer_ssrc_v:2001"));

  // The subscription moves bandwidth and padding over to the small stream, which gets no more than
  // its own maximum.
  Notify(VideoSubscriptions{{kSmallLabel}});
  EXPECT_EQ(Advice(kVideoSsrc).br, 0);
  EXPECT_EQ(Advice(kSmallSsrc).br, 200'000);
  EXPECT_TRUE(log_.Contains("padding_prefer_ssrc_v:2001"));

  // The server's first report only starts the four seconds in which reports are not believed.
  Notify(UpstreamInfo{});
  engine_.SetParticipantNumber(2);
  clock_.AdvanceMs(10'001);
  // Long after the first report this one is believed: nine tenths of 150 kbit/s are 135,000.
  Notify(UpstreamInfo{{.video_bw_small_kbps = 150}});
  // An empty update leaves the streams as they are.
  Apply({}, kUpdate);
  EXPECT_EQ(Advice(kSmallSsrc).br, 135'000);

  // With the subscriptions gone both camera streams fall to zero, while the screen added next gets
  // its maximum without a subscriber.
  Notify(VideoSubscriptions{});
  clock_.AdvanceMs(500);
  Apply({Layer(kScreenSsrc, kScreenLabel, 500'000)}, kAdd);
  EXPECT_EQ(Advice(kVideoSsrc).br, 0);
  EXPECT_EQ(Advice(kSmallSsrc).br, 0);
  EXPECT_EQ(Advice(kScreenSsrc).br, 500'000);
  EXPECT_TRUE(log_.Contains("padding_prefer_ssrc_v:2002"));
}

TEST_F(QosEngineTest, PassesRequestsOnToTheRightEncoder) {
  Apply({VideoProfile(), Layer(kSmallSsrc, kSmallLabel, 200'000)}, kAdd);
  // A request with scc alone is held back. The later one with rcc releases it, so the 2 arrives
  // although the two came apart. The small stream gets both in one message.
  Notify(ModifyCodecRequest{.msid = VideoProfile().msid, .scc = 2});
  EXPECT_EQ(Advice(kVideoSsrc).remove_ns, 0);
  Notify(ModifyCodecRequest{.msid = VideoProfile().msid, .rcc = 1});
  Notify(ModifyCodecRequest{.msid = kSmallLabel, .scc = 1, .rcc = 1});
  EXPECT_EQ(Advice(kVideoSsrc).remove_ns, 2);
  EXPECT_EQ(Advice(kSmallSsrc).remove_ns, 1);

  engine_.RequestShortGop();
  engine_.Flush();
  // Two streams are published, but one key frame is asked for.
  EXPECT_EQ(key_frame_requests_, 1);
}

TEST_F(QosEngineTest, CountsALargeFrameWhole) {
  Apply({VideoProfile()}, kAdd);
  // A 16-bit length would wrap to 70,000 - 65,536 = 4,464 bytes, about 36 kbit instead of 560.
  std::vector<uint8_t> large(70'000, 0x11);
  std::ranges::copy(std::span(kSlice).first(5), large.begin());
  ASSERT_TRUE(engine_.AddVideoFrame(
      kVideoSsrc, {.width = 1280, .height = 720, .payload = large, .is_key_frame = true}));
  // Called for the log line that it writes, which holds the figure checked next.
  engine_.GetStatus();
  EXPECT_TRUE(log_.Contains("i_raw:560 ")) << "70,000 bytes are 560 kbit";
}

TEST_F(QosEngineTest, TakesWhatAReceiverWouldBeGivenAndReceivesNothing) {
  Apply({VideoProfile()}, kAdd);
  bool called = false;
  // This receiver accepts every call made below, but it hands out no frames and leaves its
  // callbacks alone.
  const auto receive = MakeIdleReceiveEngine({
      .decode_audio =
          [&](uint32_t, const EncodedAudioFrame&, DecodedAudioFrame*) {
            called = true;
            return 0;
          },
      .first_sub = [&](const network_event_t&) { called = true; },
  });
  receive->UpdateReceiveStreams(Profiles{VideoProfile()}, ReceiveOperation::kAdd);
  receive->AddRtp(kSlice, MediaKind::kVideo, false);
  receive->AddVideoDecodedResult(kVideoSsrc, {.non_stand_scc = 1});
  EXPECT_FALSE(receive->GetVideoFrame(kVideoSsrc).has_value());
  EXPECT_FALSE(receive->GetAudioFrame(kAudioSsrc).has_value());
  EXPECT_FALSE(called);
  // The receive stream added above has the sender's SSRC and must not disturb what is published.
  EXPECT_THAT(PublishedSsrcs(), ElementsAre(kVideoSsrc));
}

TEST_F(QosEngineTest, ReportsMilestonesOnceAndCountsEachPeriod) {
  Apply({AudioProfile(), VideoProfile()}, kAdd);
  AdvanceInStep(clock_, 5);
  EXPECT_EQ(engine_.GetRecordDelay(), std::nullopt);
  engine_.SetAudioDeviceDelays(-1, 1'000'000);
  // A negative delay means no new value, so the one set before remains.
  engine_.SetAudioDeviceDelays(-1, -1);
  EXPECT_EQ(engine_.GetRecordDelay(), 1'000'000);
  ASSERT_TRUE(engine_.AddAudioFrame(kAudioSsrc, kAudioFrame));
  ASSERT_TRUE(engine_.AddVideoFrame(kVideoSsrc, kVideoFrame));
  const auto pass_40_ms = [this] {
    // Eight small steps let work that falls due on the way run at its time, where one leap of 40
    // ms would not.
    for (int i = 0; i < 8; ++i) AdvanceInStep(clock_, 5);
    engine_.Flush();
  };
  pass_40_ms();
  rqse_video_frame_s second = kVideoFrame;
  // The capture time jumps by far more than the clock does, and sfimax below still follows the
  // clock with 40.
  second.capture_time_us = 3'600'000;
  ASSERT_TRUE(engine_.AddVideoFrame(kVideoSsrc, second));
  pass_40_ms();
  using enum network_event_t::Type;
  // A second video frame has been sent by now, and each milestone is still there just once.
  EXPECT_THAT(milestones_,
              testing::UnorderedElementsAre(kFirstFramePubVideo, kFirstPacketPubVideo,
                                            kFirstFramePubAudio, kFirstPacketPubAudio));

  const rqse_status_s status = engine_.GetStatus();
  EXPECT_EQ(status.twcc_bwe, 800'000u);
  // Guards the two indexed reads: video stands first, audio second.
  ASSERT_EQ(status.streams.size(), 2u);
  EXPECT_EQ(status.streams[0].o_f, 2);
  EXPECT_EQ(status.streams[0].sfimax, 40u);
  EXPECT_EQ(status.streams[0].c_w, 1280);
  EXPECT_GE(status.streams[1].rtp_ct, 1u);
  EXPECT_EQ(status.streams[1].audio_level, 40);
  // The delay set for the recording device is part of this figure.
  EXPECT_GE(status.streams[1].updly, 1'000'000u);

  // The first read closed the period, so the same counter is back at zero.
  EXPECT_EQ(engine_.GetStatus().streams[0].o_f, 0);
  EXPECT_EQ(log_.Count("rqse_status [pub A1"), 1);
}

TEST(QosEngineLife, NoCallbackFollowsDestruction) {
  rqse_stream_profile_s second_audio = AudioProfile();
  second_audio.ssrc = kAudioSsrc + 1;
  rqse_stream_profile_s bad_ids = VideoProfile();
  bad_ids.extensions.push_back({bad_ids.extensions.at(0).uri, 0});
  bad_ids.extensions.push_back({bad_ids.extensions.at(0).uri, 16});
  int delivered = 0;
  for (int round = 0; round < 30; ++round) {
    // The sanitizers see a late callback as a use of this after it is freed.
    auto calls = std::make_unique<std::atomic<int>>();
    // Takes any arguments and returns zero, so one lambda can stand in for all eight callbacks,
    // whether or not they have a result.
    const auto count = [counter = calls.get()](auto&&...) {
      ++*counter;
      return 0;
    };
    {
      QosEngine engine({count, count, count, count, count, count, count, count});
      engine.UpdateGrayConfig(rtqos::kDefaultGrayFlags, {});
      engine.UpdateStreams(Profiles{AudioProfile(), second_audio, bad_ids}, kAdd);
      // The amount of work grows from 0 to 29 passes, so that destruction meets the engine in
      // different states.
      for (int frame = 0; frame < round; ++frame) {
        EXPECT_TRUE(engine.AddVideoFrame(kVideoSsrc, kVideoFrame));
        EXPECT_TRUE(engine.AddAudioFrame(kAudioSsrc, kAudioFrame));
        EXPECT_FALSE(engine.AddAudioFrame(second_audio.ssrc, kAudioFrame));
        EXPECT_FALSE(engine.AddRtcp(kSlice));
        // Switches between a subscription to the video and one to an empty label, so bandwidth
        // keeps moving.
        engine.OnReceivedNotify(VideoSubscriptions{{frame % 2 ? VideoProfile().msid : ""}});
        engine.OnReceivedNotify(UpstreamInfo{{.rtt_ms = 700, .loss_rate = 100}});
        engine.OnReceivedNotify(ModifyCodecRequest{.msid = VideoProfile().msid, .rcc = 1});
        engine.GetStatus();
      }
      engine.RequestShortGop();
      // Odd rounds take the streams away first, even ones destroy the engine with its streams
      // still published.
      if (round % 2) engine.UpdateStreams(Profiles{}, kAll);
    }
    // The engine has left its scope, so its destructor is done and the count must stand still from
    // here.
    const int before_destruction_ended = *calls;
    // Gives another thread a chance to make a late call before the count is read again.
    std::this_thread::yield();
    EXPECT_EQ(*calls, before_destruction_ended);
    delivered += before_destruction_ended;
    calls.reset();
  }
  // Without any callback at all the comparison above would hold for no reason.
  EXPECT_GT(delivered, 0);
}

TEST(BandwidthDistributor, AsksForAnotherPathOnHeavyLossEveryTenSecondsAtMost) {
  ManualClock clock;
  Gray().net_change_mode_param = 2;
  Gray().net_change_loss_threshold = 1;
  std::vector<uint32_t> modes;
  EngineSharedState state;
  WorkerQueue worker;
  Call call(state, worker, {});
  HostAdapter host({.net_change = [&](uint32_t mode) { modes.push_back(mode); }}, worker, call, {});
  const ServerReports reports(state);
  BandwidthDistributor distributor(state, call, reports, host);

  // The last column is the running total of changes. A loss of 0.65 is too little, and heavy loss
  // must last: the first 0.75 asks for nothing, the one 302 ms later does. Another 10,000 ms after
  // that change is not enough for the next, 10,301 ms is.
  const struct {
    int64_t after_ms;
    float loss;
    int64_t rtt_ms;
    size_t changes;
  } estimates[] = {{1'000, 0.65f, 500, 0}, {300, 0.75f, 500, 0},    {1, 0.75f, 1'000, 0},
                   {301, 0.75f, 500, 1},   {10'000, 0.75f, 500, 1}, {301, 0.75f, 500, 2}};
  for (const auto& e : estimates) {
    clock.AdvanceMs(e.after_ms);
    distributor.OnNetworkEstimate({.bitrate_bps = 100'000, .loss = e.loss, .rtt_ms = e.rtt_ms});
    worker.Flush();
    // Each change is a call with mode 1, so the expected list is that many ones.
    EXPECT_EQ(modes, std::vector<uint32_t>(e.changes, 1)) << &e - estimates;
  }
}

TEST(Call, IsUpWhileAStreamOfAKindThatIsUpExists) {
  using enum Call::NetworkState;
  ManualClock clock;
  EngineSharedState state;
  WorkerQueue worker;
  Call call(state, worker, [](const PathEstimate&) {});
  HostAdapter host({}, worker, call, {});
  call.Start();
  ASSERT_NE(call.fec_thread(), nullptr);
  EXPECT_TRUE(call.fec_thread()->IsRunning());
  EXPECT_EQ(call.network_state(), kDown);

  call.SetMediaNetworkState(MediaKind::kAudio, kUp);
  // A kind needs both its state up and a stream; here the stream is missing.
  EXPECT_EQ(call.network_state(), kDown) << "there is no audio stream";
  call.CreateAudioSendStream({.profile = AudioProfile(),
                              .state = state,
                              .transport_controller = call.transport_controller(),
                              .transport = host,
                              .stat_sink = host});
  // The state set earlier was remembered, so creating the stream is enough.
  EXPECT_EQ(call.network_state(), kUp);
  call.SetMediaNetworkState(MediaKind::kVideo, kUp);
  call.SetMediaNetworkState(MediaKind::kAudio, kDown);
  EXPECT_EQ(call.network_state(), kDown) << "there is no video stream";
  // This kind does not stand for audio and video together: an audio stream exists and the call
  // stays down.
  call.SetMediaNetworkState(MediaKind::kAny, kUp);
  EXPECT_EQ(call.network_state(), kDown);
  call.SetMediaNetworkState(MediaKind::kAudio, kUp);
  // Audio is up at this point, so the call goes down for want of a stream alone.
  call.DestroyAudioSendStream();
  EXPECT_EQ(call.network_state(), kDown);

  // The worker stops first, so that no queued task reaches the call while it shuts down.
  worker.Stop();
  call.Stop();
  EXPECT_FALSE(call.is_running());
  EXPECT_EQ(call.fec_thread(), nullptr);
}

TEST(HostAdapter, BuildsTheReportsForTheServerUntilItIsStopped) {
  std::vector<notify_event_info> sent;
  EngineSharedState state;
  WorkerQueue worker;
  Call call(state, worker, {});
  HostAdapter host({.notify = [&](uint32_t, bool, auto& info) { sent.push_back(info); }}, worker,
                   call, {});
  const HostAdapter::RealSnRange ranges[] = {{.begin = 1, .end = 9, .received = 8}};
  host.NotifyScc(std::string(200, 'm'), true, 7);
  host.NotifyRealSn(false, 7, ranges);
  // Delivers the two reports before the stop, after which the worker takes no more.
  worker.Flush();
  worker.Stop();
  host.NotifyRcc("late", true, 7);
  // The late report must not appear even after another flush.
  worker.Flush();

  ASSERT_EQ(sent.size(), 2u);
  // A label of 200 characters is cut to 127. Reading the wrong kind of report would throw, so
  // these lines check the kinds as well.
  EXPECT_EQ(std::get<ModifyCodecRequest>(sent[0]).msid.size(), 127u);
  EXPECT_EQ(std::get<UpstreamInfo>(sent[1]).entries.at(0).recv_real_sn_cnt, 8);
}

}  // namespace
}  // namespace rtqos
