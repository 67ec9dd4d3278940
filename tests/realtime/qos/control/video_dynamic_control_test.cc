/*
 * Drives the whole video control as an engine would: bandwidth shares and encoded frames go in,
 * and advice and events come back through the observer that the fixture registers. The control
 * works asynchronously, so the helpers flush before anything is read. Encode closes the loop by
 * producing frames of the size and bitrate last advised. Most tests therefore alternate Allocate
 * and Encode and then look at status_, widths_ or the events taken.
 */
#include "realtime/qos/control/video_dynamic_control.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "realtime/qos/control/control_fixture.h"

namespace rtqos {
namespace {

constexpr uint32_t kSsrc = 42;
constexpr int kFps = 25;
constexpr int kFrameMs = 1000 / kFps;
// A value with this bit set makes the control ask for a new allocation, which the plain 5 in the
// same test does not.
constexpr uint64_t kRecoveryRequest = uint64_t{1} << 47;

EncoderConfig Hd(StreamType kind = StreamType::kLarge) {
  return {.ssrc = kSsrc,
          .stream_label = "video",
          .stream_kind = kind,
          .max_br = 2'000'000,
          .min_br = 20'000,
          .max_fps = kFps,
          .max_w = 1280,
          .max_h = 720};
}

// The records are read only after a flush, while the clock stands still.
class VideoDynamicControlTest : public ControlTest, public VideoDynamicObserver {
 protected:
  VideoDynamicControlTest() { control_.RegistVideoDynamicObserver(this); }

  void OnVideoStatusStrategy(uint32_t, const UpdateStatusResult& status) override {
    // Keeps changes alone, so widths_ reads as the path the size took.
    if (status.w != status_.w) widths_.push_back(status.w);
    status_ = status;
    ++statuses_;
  }
  void OnVideoEventStrategy(uint32_t, const UpdateEventResult& event) override {
    events_.push_back(event);
  }
  void OnTriggerBWStragtegy(uint32_t) override { ++reallocations_; }

  // Returns the advised bitrate.
  int32_t Allocate(uint32_t bps) {
    control_.UpdateVidoDynamicInfo(VideoBitrateInfo{.video_avaliable_bandwidth = bps});
    control_.Flush();
    // A report that brings no new advice leaves the previous one standing: 524,999 after 500,000
    // still returns 500,000.
    return status_.br;
  }

  // An encoder that takes the advised size, and produces `excess` times the advised bitrate.
  void Encode(int frames, uint16_t qp, uint32_t excess = 1) {
    for (int i = 0; i < frames; ++i) {
      // An advised 1,000,000 at 25 frames a second gives 1,000,000 / 8 / 25 = 5,000 bytes a frame.
      control_.UpdateVidoDynamicInfo(VideoFrameInfo{
          .width = status_.w,
          .height = status_.h,
          .qp = qp,
          .data_length = excess * static_cast<uint32_t>(status_.br) / 8 / kFps,
          .timestamp = static_cast<uint32_t>(clock_.NowMs()),
          .encode_cost_ms = 7,
      });
      // The frame must be handled before the clock moves on, or it would be seen at a later time
      // than its timestamp.
      control_.Flush();
      // A check that falls due may queue up behind the next flush, but not behind a second.
      clock_.AdvanceMs(kFrameMs);
      control_.Flush();
      control_.Flush();
    }
  }

  int64_t TakeEvents(bool UpdateEventResult::*kind) {
    control_.Flush();
    // The exchange empties events_, so a call counts what came since the last one. It removes
    // events of both kinds: taking the key frames discards the drops as well.
    return std::ranges::count_if(std::exchange(events_, {}), kind);
  }
  int64_t TakeKeyFrames() { return TakeEvents(&UpdateEventResult::key); }
  int64_t TakeDrops() { return TakeEvents(&UpdateEventResult::drop); }

  UpdateStatusResult status_;
  int statuses_ = 0;
  std::vector<int> widths_;
  std::vector<UpdateEventResult> events_;
  int reallocations_ = 0;
  // Declared last and so destroyed first, while the records that its callbacks write still exist.
  VideoDynamicControl control_{Hd(), state_};
};

TEST_F(VideoDynamicControlTest, FollowsItsShareOutsideADeadBandAndWithinItsLimits) {
  // The dead band is 25,000 around 500,000 and 11,000 around 100,000; a share on the edge is
  // taken, one bit less is not. Shares outside the configured limits end at 2,000,000 or 20,000,
  // but zero stays zero because it suspends the stream.
  const std::pair<uint32_t, int32_t> steps[] = {
      {500'000, 500'000},     {524'999, 500'000}, {525'000, 525'000},
      {100'000, 100'000},     {110'999, 100'000}, {111'000, 111'000},
      {9'000'000, 2'000'000}, {1'000, 20'000},    {0, 0},
  };
  for (const auto& [share, advised] : steps) EXPECT_EQ(Allocate(share), advised) << share;
  EXPECT_EQ(statuses_, 8) << "the seven changes, and the first once more for the configuration";
}

TEST_F(VideoDynamicControlTest, SuspendsAndResumesWhereItLeftOff) {
  Allocate(800'000);
  Allocate(0);
  EXPECT_TRUE(control_.IsStopped());
  statuses_ = 0;
  Allocate(0);
  // While suspended, neither a repeated zero nor a request for a key frame reaches the encoder.
  control_.OnReceivedIntraFrameRequest(kSsrc, false);
  EXPECT_EQ(TakeKeyFrames(), 0);
  EXPECT_EQ(statuses_, 0);
  Encode(3, 30);
  EXPECT_EQ(statuses_, 3) << "an encoder that goes on is told again";

  // The advice resumes at the 800,000 held before the suspension, not at the share now offered.
  EXPECT_EQ(Allocate(300'000), 800'000);
  EXPECT_FALSE(control_.IsStopped());
}

TEST_F(VideoDynamicControlTest, ShrinksThePictureWithTheBitrateAndGrowsItBack) {
  Allocate(1'500'000);
  Encode(2 * kFps, 30);
  // The share falls in stages, with a high QP throughout, so that the picture passes through 960
  // on its way to 640.
  for (const uint32_t bps : {400'000, 300'000, 220'000}) {
    Allocate(bps);
    Encode(2 * kFps, 42);
  }
  Allocate(170'000);
  Encode(kFps, 42);
  EXPECT_EQ(widths_, (std::vector{1280, 960, 640}));
  EXPECT_EQ(status_.h, 360);
  EXPECT_EQ(status_.fps, 10);

  Encode(kFps, 30);
  // Frame rate returns first, and the size has to wait after a step down.
  Allocate(1'500'000);
  Encode(3 * kFps, 30);
  EXPECT_EQ(status_.w, 640) << "too soon after the step down";
  EXPECT_EQ(status_.fps, kFps);
  // A changed share gives the control a new occasion to choose a size, now that the wait is over.
  Allocate(1'600'000);
  Encode(2 * kFps, 30);
  EXPECT_EQ(status_.w, 1280);
}

TEST_F(VideoDynamicControlTest, AsksForDropsWhileTheEncoderOvershoots) {
  Allocate(2'000'000);
  Encode(2 * kFps, 30);
  EXPECT_EQ(TakeDrops(), 0);
  Encode(2 * kFps, 30, 7);  // 70,000 bytes a frame: more than 16 bits hold.
  // More than 12 of the 50 frames must be dropped.
  EXPECT_GT(TakeDrops(), kFps / 2);
}

TEST_F(VideoDynamicControlTest, AScreenKeepsItsSizeAndAllItsFrames) {
  EncoderConfig screen = Hd(StreamType::kScreen);
  // Below the frame rate floor for screens, so 5 is advised in the end.
  screen.max_fps = 2;
  control_.ConfigureEncoder(screen);
  // A screen has a higher least bitrate than the 20,000 configured.
  EXPECT_EQ(Allocate(30'000), 50'000);
  // Ten times the advised bitrate at a high QP would make a camera drop frames and shrink.
  Encode(6 * kFps, 45, 10);
  EXPECT_EQ(TakeDrops(), 0);
  EXPECT_EQ(widths_, std::vector{1280});
  EXPECT_EQ(status_.fps, 5);
  EXPECT_EQ(status_.svc_layers, 2);
}

TEST_F(VideoDynamicControlTest, ACameraMayHaveTheScreensFrameRateFloor) {
  for (const bool floor : {false, true}) {
    SCOPED_TRACE(floor);
    EncoderConfig slow = Hd();
    // The bool adds 0 or 1, which gives each round a stream of its own.
    slow.ssrc = kSsrc + floor;
    slow.max_fps = 3;
    slow.framerate_floor_enabled = floor;
    control_.ConfigureEncoder(slow);
    // Going through zero makes the million that follows a change in both rounds.
    Allocate(0);
    Allocate(1'000'000);
    EXPECT_EQ(status_.fps, floor ? 5 : 3);
  }
}

TEST_F(VideoDynamicControlTest, BypassPinsTheConfiguration) {
  state_.bypass_bitrate_control = true;
  // The share is far below the maximum, yet the maximum is what is advised. Zero at the end still
  // suspends.
  Allocate(100'000);
  Encode(6 * kFps, 45);
  EXPECT_EQ(TakeDrops(), 0);
  EXPECT_EQ(widths_, std::vector{1280});
  EXPECT_EQ(status_.br, 2'000'000);
  EXPECT_EQ(status_.fps, kFps);
  EXPECT_EQ(status_.svc_layers, 1);
  EXPECT_EQ(Allocate(0), 0);
}

TEST_F(VideoDynamicControlTest, ANewConfigurationAppliesAtTheNextReport) {
  Allocate(1'000'000);
  EncoderConfig smaller = Hd();
  smaller.max_w = 640;
  smaller.max_h = 360;
  smaller.max_br = 600'000;
  control_.ConfigureEncoder(smaller);
  control_.Flush();
  // The new limits wait for a report of bandwidth, and a flush alone brings none.
  EXPECT_EQ(status_.w, 1280);
  EXPECT_EQ(Allocate(900'000), 600'000);
  EXPECT_EQ(status_.w, 640);
}

TEST_F(VideoDynamicControlTest, AShortGopLastsForItsDuration) {
  Allocate(1'000'000);
  // Ten seconds at one key frame every two make five: one at once, four while encoding. The last
  // five of the 15 seconds add none.
  control_.SetGopInfo(10'000, 2'000);
  EXPECT_EQ(TakeKeyFrames(), 1);
  Encode(15 * kFps, 30);
  EXPECT_EQ(TakeKeyFrames(), 4);
}

TEST_F(VideoDynamicControlTest, PassesOnTheReceiversRequests) {
  const SkeinSubscriptionList::PublishedStream stream{"video", /*push_by_sub=*/true};
  state_.subscription_list.OnPublishUpdate({&stream, 1});
  Allocate(1'000'000);

  control_.OnReceivedIntraFrameRequest(kSsrc, /*from_nack=*/true);
  control_.OnReceivedRPSI(kSsrc, 5, false);
  control_.Flush();
  // Stops the test before the elements are read if an event is missing.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_TRUE(events_[0].key);
  EXPECT_FALSE(events_[1].key);
  EXPECT_EQ(events_[1].ltr, 5u);
  EXPECT_EQ(reallocations_, 0) << "neither shows that somebody new is watching";

  // This one does count as a new viewer and asks for an allocation, unlike the two requests above.
  control_.OnReceivedRPSI(kSsrc, kRecoveryRequest, false);
  control_.OnReceivedVBCM(kSsrc, 9);
  Allocate(500'000);
  EXPECT_EQ(reallocations_, 1);
  EXPECT_EQ(status_.remove_ns, 9);
}

TEST_F(VideoDynamicControlTest, AnEarlyVbcmWaitsForTheFirstAdvice) {
  control_.OnReceivedVBCM(kSsrc, 9);
  control_.Flush();
  // There is no advice yet that could carry the value, so it has to be kept until the first share.
  EXPECT_EQ(statuses_, 0);
  Allocate(500'000);
  EXPECT_EQ(status_.remove_ns, 9);
}

TEST_F(VideoDynamicControlTest, ReportsWhatWasAdvisedAndWhatWasEncoded) {
  EXPECT_EQ(control_.GetStats().bitrate_bps, -1);
  Allocate(1'000'000);
  Encode(kFps, 30);
  const VideoDynamicControl::Stats stats = control_.GetStats();
  EXPECT_EQ(stats.bitrate_bps, 1'000'000);
  EXPECT_EQ(stats.actual_height, 720);
  EXPECT_EQ(stats.input_framerate, kFps);
  EXPECT_EQ(stats.encode_ms, 7);
  // Reading the statistics starts the encode time afresh, so a second read without frames gives
  // zero.
  EXPECT_EQ(control_.GetStats().encode_ms, 0);
}

}  // namespace
}  // namespace rtqos
