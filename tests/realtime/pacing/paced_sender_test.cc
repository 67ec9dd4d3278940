#include "realtime/pacing/paced_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/field_trial.h"
#include "realtime/common/scoped_switches.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace rtqos {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr PacedFrameInfo kAudio{.frame_type = FrameType::kAudioSpeech};
constexpr PacedFrameInfo kKey{.frame_type = FrameType::kVideoKey, .tid = 0, .frame_end = true};
constexpr PacedFrameInfo Delta(int tid) {
  return {.frame_type = FrameType::kVideoDelta, .tid = tid};
}

class PacerTest : public testing::Test, public PacedSender::PacketSender {
 protected:
  PacerTest() { pacer_.SetPacingRates(500'000, 0); }

  void Insert(uint16_t number, const PacedFrameInfo& frame, bool resend = false) {
    pacer_.InsertPacket({.sequence_number = number, .bytes = 1000, .retransmission = resend},
                        frame);
  }
  // A packet of the frame captured at `capture_ms`.
  void InsertOf(int64_t capture_ms, uint16_t number, const PacedFrameInfo& frame,
                bool resend = false) {
    pacer_.InsertPacket({.sequence_number = number,
                         .capture_time_ms = capture_ms,
                         .bytes = 1000,
                         .retransmission = resend},
                        frame);
  }
  void RunUntilSent(size_t count) {
    for (int ms = 0; ms < 10'000 && sent_.size() < count; ++ms) Run(1);
  }
  void Run(int ms) {
    for (int i = 0; i < ms; ++i) {
      clock_.AdvanceMs(1);
      if (pacer_.TimeToNextProcess() == 0) pacer_.Process();
    }
  }

  bool SendPacedPacket(uint32_t, uint16_t number, int64_t, bool, const PaceInfo& info) override {
    if (refusing_) return false;
    sent_.push_back(number);
    probes_ += info.cluster_id != PaceInfo::kNotAProbe;
    return true;
  }
  size_t SendPaddingBytes(size_t bytes, const PaceInfo&) override { return bytes; }

  nexo::test::ManualClock clock_;
  nexo::test::ScopedSwitches switches_;
  EngineSharedState state_;
  PacedSender pacer_{rtmedia::UnixRealTimeClock::Instance(), this, &state_};
  std::vector<uint16_t> sent_;
  int probes_ = 0;
  bool refusing_ = false;
};

TEST_F(PacerTest, SendsABacklogAtItsRate) {
  for (uint16_t n = 0; n < 2000; ++n) Insert(n, Delta(0));
  Run(10'000);
  EXPECT_NEAR(sent_.size(), 1250, 25);  // Twice the given rate, on a good network.
}

TEST_F(PacerTest, DerivesItsRateAndWindowFromTheNetwork) {
  const struct {
    bool bbr, ok, screen, boost;
    double gain;
    int64_t kbps, window;
  } cases[] = {
      {true, false, false, false, 1, 1000, 20'000},   {true, true, false, false, 1, 2000, 20'000},
      {true, true, false, true, 1, 3000, 30'000},     {true, true, true, false, 1, 7500, -1},
      {true, true, false, false, 0.75, 1000, 20'000}, {false, true, false, false, 1, 2500, 50'000},
  };
  for (const auto& c : cases) {
    Gray().enable_bbr = c.bbr;
    Gray().enable_dropframebpsx2_when_net_ok = c.boost;
    state_.is_network_ok = c.ok;
    state_.is_pub_stream_have_screen = c.screen;
    pacer_.SetPaceGain(c.gain);
    pacer_.SetPacingRates(1'000'000, 0);
    pacer_.SetCongestionWindow(20'000);
    EXPECT_EQ(pacer_.GetStats().pacing_bitrate_kbps, c.kbps);
    EXPECT_EQ(pacer_.GetStats().congestion_window_bytes, c.window);
  }
}

// A frame that never reaches the receiver counts once, however often and however late it is
// named again while a resend is still allowed: video's capture times count 90 kHz ticks, so 20 s
// are 1,800,000 of them. Other streams and other frames count on their own.
TEST_F(PacerTest, AFrameNotSentCountsOnceWithinTwentySecondsOfTheRtpClock) {
  constexpr int64_t kTicksPerFrame = 4500;  // At 20 frames a second.
  pacer_.CountVideoFrameNotSent(1, 0);
  for (int64_t frame = 1; frame <= 400; ++frame) {  // 20 s of frames, each named twice.
    pacer_.CountVideoFrameNotSent(1, frame * kTicksPerFrame);
    pacer_.CountVideoFrameNotSent(1, (frame - 1) * kTicksPerFrame);
  }
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 401);
  pacer_.CountVideoFrameNotSent(1, 0);  // Named again a whole 20 s later.
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 401);
  pacer_.CountVideoFrameNotSent(2, 0);
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 402);
}

TEST_F(PacerTest, FinishingStreamsSendsTheFrameInFlightAndDropsTheRest) {
  Gray().enable_bbr = 1;
  pacer_.SetPacingRates(40'000, 0);  // Five packets a second.
  constexpr PacedFrameInfo kMiddle{.frame_type = FrameType::kVideoKey, .tid = 0};
  for (uint16_t n = 1; n <= 3; ++n) Insert(n, n == 3 ? kKey : kMiddle);
  Insert(4, Delta(0));
  Insert(5, {.frame_type = FrameType::kVideoDelta, .tid = 0, .frame_end = true});
  for (int ms = 0; ms < 1000 && sent_.empty(); ++ms) Run(1);
  ASSERT_THAT(sent_, ElementsAre(1));
  Insert(1, kMiddle, /*resend=*/true);
  const uint32_t ssrcs[] = {0};
  const uint32_t others[] = {9};
  EXPECT_EQ(pacer_.QueuedPacketCount(ssrcs), 5u);
  EXPECT_EQ(pacer_.QueuedPacketCount(others), 0u);

  pacer_.FinishStreams(ssrcs);
  EXPECT_GT(pacer_.QueuedPacketCount(ssrcs), 0u);
  EXPECT_TRUE(pacer_.IsFinishing(ssrcs));
  EXPECT_FALSE(pacer_.IsFinishing(others));
  Run(5);
  EXPECT_EQ(pacer_.QueuedPacketCount(ssrcs), 0u);
  EXPECT_FALSE(pacer_.IsFinishing(ssrcs));
  Run(2000);
  EXPECT_THAT(sent_, ElementsAre(1, 2, 3));
}

TEST_F(PacerTest, ServesKindsInOrderAndKeepsWhatCouldNotBeSent) {
  Insert(6, {.is_screen = true});
  Insert(4, kKey);
  Insert(5, kKey);
  Insert(3, kKey, true);
  Insert(2, kAudio);
  Insert(1, kAudio, true);
  Insert(99, {});
  refusing_ = true;
  Run(20);
  refusing_ = false;
  Run(100);
  EXPECT_THAT(sent_, ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST_F(PacerTest, AFullWindowHoldsBackMediaAndPadding) {
  pacer_.SetPacingRates(500'000, 80'000);
  pacer_.SetOutstandingDrainRate(0);
  pacer_.SetCongestionWindow(2000);
  for (uint16_t n = 0; n < 3; ++n) Insert(n, kKey);
  Run(500);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(pacer_.PaddingBytesSent(), 0);
  EXPECT_EQ(pacer_.VideoOldestPacketAgeMs(), 500);

  pacer_.SetCongestionWindow(PacedSender::kNoCongestionWindow);
  Run(10'000);
  EXPECT_NEAR(pacer_.PaddingBytesSent(), 100'000, 2000);
}

TEST_F(PacerTest, CleaningSparesAudioAndDoesNotWaitForTheNextKeyFrame) {
  Insert(1, kKey);
  Insert(2, kAudio);
  pacer_.CleanPacedAllVideoBuffer();
  Run(50);
  pacer_.ResetNetworkState();
  Run(50);
  Insert(3, kKey);
  Run(50);
  EXPECT_THAT(sent_, ElementsAre(2, 3));
}

// Whatever throws a video packet out before it has left once, a clean, a layer drop or the end of
// the stream, its frame is counted, once however many of its packets go. A frame that has left
// whole was sent, whatever becomes of its resends; sound is not counted.
TEST_F(PacerTest, CountsEachVideoFrameThatItThrowsOutOnce) {
  Gray().enable_bbr = 1;
  Gray().enable_pace_sender_drop_t = 1;
  pacer_.SetPacingRates(40'000, 0);  // Five packets a second.
  const auto part = [](int tid, bool end) {
    return PacedFrameInfo{.frame_type = FrameType::kVideoDelta, .tid = tid, .frame_end = end};
  };
  InsertOf(10, 1, part(0, false));
  InsertOf(10, 2, part(0, true));
  InsertOf(20, 3, part(0, false));
  InsertOf(20, 4, part(0, true));
  InsertOf(5, 5, kAudio);
  RunUntilSent(2);
  ASSERT_THAT(sent_, ElementsAre(5, 1));

  // The rest of the frame that has begun to leave, and the whole of the next.
  InsertOf(6, 6, kAudio, /*resend=*/true);
  pacer_.CleanPacedAllVideoBuffer();
  Run(5);
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 2);
  // A resend of a frame already counted, and one of a frame that was not thrown out.
  InsertOf(10, 1, part(0, false), /*resend=*/true);
  InsertOf(1, 12, part(0, true), /*resend=*/true);
  pacer_.CleanPacedAllVideoBuffer();
  Run(5);
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 2);

  InsertOf(30, 7, part(2, false));
  InsertOf(30, 8, part(2, true));
  pacer_.RequestTemporalLayerDrop(false, 2);
  Run(5);
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 3);

  // The end sends the rest of the frame in flight, but not its resends, nor a frame not begun:
  // only that one was not sent.
  InsertOf(40, 9, part(0, false));
  InsertOf(40, 10, part(0, true));
  InsertOf(50, 11, part(0, true));
  RunUntilSent(3);
  InsertOf(40, 9, part(0, false), /*resend=*/true);
  const uint32_t ssrcs[] = {0};
  pacer_.FinishStreams(ssrcs);
  Run(5);
  EXPECT_THAT(sent_, ElementsAre(5, 1, 9, 10));
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 4);
}

// A frame that never reaches the receiver whole leaves the frames after it without the one they
// are coded from, up to the next key frame: those that left count too, each once and apart from
// those thrown out, also those queued after the loss was known. A frame said to recover from a
// long-term reference does not end that, as every frame is said to be one where the application
// gives no references. A frame of an upper layer is needed by no frame of the base layer, and its
// loss costs no other frame here.
TEST_F(PacerTest, FramesAfterALostOneCountUpToTheNextKeyFrame) {
  const PacedFrameInfo key{.frame_type = FrameType::kVideoKey, .tid = 0, .frame_end = true};
  const PacedFrameInfo recovery{
      .frame_type = FrameType::kVideoDelta, .tid = 0, .is_ltr_recovery = true, .frame_end = true};
  const auto delta = [](int tid) {
    return PacedFrameInfo{.frame_type = FrameType::kVideoDelta, .tid = tid, .frame_end = true};
  };
  uint16_t number = 0;
  const auto queue = [&](int64_t capture_ms, const PacedFrameInfo& frame) {
    InsertOf(capture_ms, number++, frame);
  };
  queue(0, key);
  for (int64_t capture_ms : {10, 20, 30}) queue(capture_ms, delta(0));
  queue(40, key);
  queue(50, delta(0));
  RunUntilSent(6);
  pacer_.CountVideoFrameNotSent(0, 10);
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 1);
  EXPECT_EQ(pacer_.VideoFramesNeedingALostOne(), 2);  // 20 and 30.

  pacer_.CountVideoFrameNotSent(0, 20);  // Counted already: it moves to the frames thrown out.
  pacer_.CountVideoFrameNotSent(0, 50);
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 3);
  EXPECT_EQ(pacer_.VideoFramesNeedingALostOne(), 1);
  queue(60, delta(0));
  queue(70, delta(2));
  queue(80, recovery);
  queue(90, key);
  queue(100, delta(0));
  EXPECT_EQ(pacer_.VideoFramesNeedingALostOne(), 4);  // And 60, 70 and 80.

  queue(110, delta(2));
  queue(120, delta(0));
  pacer_.CountVideoFrameNotSent(0, 110);
  queue(130, delta(0));
  EXPECT_EQ(pacer_.VideoFramesThrownOut(), 4);
  EXPECT_EQ(pacer_.VideoFramesNeedingALostOne(), 4);
}

TEST_F(PacerTest, DropsLayersAndRefusesTheirResendsForAWhile) {
  Gray().enable_pace_sender_drop_t = 1;
  Insert(1, kKey);
  for (int tid : {0, 1, 2}) Insert(10 + tid, Delta(tid));
  for (int tid : {0, 2, 7}) pacer_.RequestTemporalLayerDrop(false, tid);
  Run(100);
  Insert(12, Delta(2), true);
  Run(4000);
  Insert(10, Delta(0), true);
  Run(100);
  EXPECT_THAT(sent_, ElementsAre(1, 11, 10));
}

// A base-layer drop spares key and recovery frames, takes resends of that layer too, and keeps
// the order of what stays. Packets without a layer stay through any drop and are reported.
TEST_F(PacerTest, ALayerDropSparesKeyAndRecoveryFramesAndKeepsTheOrder) {
  Gray().enable_pace_sender_drop_t = 1;
  Insert(1, kKey);
  Insert(2, Delta(0));
  Insert(3, {.frame_type = FrameType::kVideoDelta, .tid = 0, .is_ltr_recovery = true});
  Insert(4, Delta(1));
  Insert(5, Delta(2));
  Insert(6, Delta(0));
  Insert(7, Delta(0), /*resend=*/true);
  Insert(8, Delta(2), /*resend=*/true);
  pacer_.RequestTemporalLayerDrop(false, 0);
  Run(100);
  EXPECT_THAT(sent_, ElementsAre(8, 1, 3, 4, 5));

  sent_.clear();
  nexo::test::LogCapture log(rtc::LS_INFO);
  const auto screen = [](PacedFrameInfo frame) {
    frame.is_screen = true;
    return frame;
  };
  Insert(20, screen(Delta(2)));
  Insert(21, screen(Delta(1)));
  Insert(22, screen({.frame_type = FrameType::kVideoDelta}));
  Insert(23, screen(Delta(2)));
  pacer_.RequestTemporalLayerDrop(true, 2);
  Run(100);
  EXPECT_THAT(sent_, ElementsAre(21, 22));
  EXPECT_EQ(log.Count("[CC][PACER]drop t2 error drop count:2 t2count:2 not drop count:2 "
                      "t0+t1 count:1"),
            1);
}

TEST_F(PacerTest, RefusesDuplicatesButNotTheCopiesOfOneAudioResend) {
  Gray().enable_pace_sender_no_dup = 1;
  for (int i = 0; i < 2; ++i) {
    Insert(1, kAudio, true);
    Insert(2, kKey);
  }
  Insert(1, {.resend_no = 2, .frame_type = FrameType::kAudioSpeech}, true);
  Run(100);
  Insert(2, kKey);
  Run(100);
  EXPECT_THAT(sent_, ElementsAre(1, 1, 2, 2));
}

TEST_F(PacerTest, TheSingleQueueEmptiesInTwoSecondsWhateverTheEstimate) {
  Gray().enable_bbr = 0;
  pacer_.SetEstimatedBitrate(10'000);
  for (uint16_t n = 0; n < 200; ++n) pacer_.InsertPacket({.sequence_number = n, .bytes = 1000});
  Run(1000);
  EXPECT_NEAR(sent_.size(), 100, 5);
  Run(1010);
  EXPECT_EQ(pacer_.QueuedPacketCount(), 0u);
}

TEST_F(PacerTest, AProbeClusterLeavesAtItsOwnRate) {
  Gray().enable_bbr = 0;
  pacer_.SetEstimatedBitrate(10'000);
  pacer_.AddProbeCluster(800'000);
  for (uint16_t n = 0; n < 10; ++n) pacer_.InsertPacket({.sequence_number = n, .bytes = 1000});
  Run(35);
  EXPECT_EQ(probes_, 4);
  Run(100);
  EXPECT_EQ(probes_, 5);
}

TEST_F(PacerTest, StatisticsCoverOnePeriod) {
  for (uint16_t n = 0; n < 100; ++n) Insert(n, kKey);
  Run(1000);
  const std::string text = StatsToString(pacer_.GetStats());
  EXPECT_THAT(text,
              HasSubstr(" vi_fps:100 vi_bytes:100000 vo_fps:100 vo_bytes:100000 vb_bytes:0 "));
  EXPECT_THAT(text, testing::EndsWith(" send_kbps:800;"));
  EXPECT_EQ(pacer_.GetStats().sent_bytes, 0);
}

TEST(BitrateProber, GivesUpAClusterThatIsLateFourTimes) {
  BitrateProber prober;
  prober.AddProbeCluster(800'000, 0);
  for (int64_t now_ms : {100, 200, 300, 400}) {
    prober.OnPacketQueued(199);
    ASSERT_FALSE(prober.IsProbing());
    prober.OnPacketQueued(200);
    prober.OnProbeBytesSent(now_ms, 1000);
    EXPECT_EQ(prober.MsUntilNextProbe(now_ms + 13), 0);
    EXPECT_EQ(prober.MsUntilNextProbe(now_ms + 14), -1);
  }
  prober.OnPacketQueued(200);
  EXPECT_FALSE(prober.IsProbing());
}

TEST(AlrDetector, HasHysteresisThatATrialCanMove) {
  AlrDetector detector;
  detector.SetBitrate(800'000);
  int64_t now_ms = 0;
  const auto limited_at = [&](int percent) {
    for (int i = 0; i < 1000; ++i) detector.OnSent(percent, ++now_ms);
    return detector.RegionStartTimeMs().has_value();
  };
  EXPECT_FALSE(limited_at(65));
  EXPECT_TRUE(limited_at(50));
  EXPECT_TRUE(limited_at(65));
  EXPECT_FALSE(limited_at(75));

  rtmedia::field_trial::Install("RtMedia-ProbingScreenshareBwe/1.5-3000-50-80_Dogfood/");
  EXPECT_EQ(ParseAlrExperimentSettings().value().end_usage_percent, 80);
  rtmedia::field_trial::Install("RtMedia-ProbingScreenshareBwe/1.5-3000/");
  EXPECT_FALSE(ParseAlrExperimentSettings());
  rtmedia::field_trial::Install("");
}

}  // namespace
}  // namespace rtqos
