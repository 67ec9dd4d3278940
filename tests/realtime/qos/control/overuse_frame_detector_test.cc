/*
 * Feeds captures and sendings with made-up times to the detector and checks the encoder load it
 * reports. The fixture is itself the observer for both the load and the single encode times, so
 * results land in its fields during the calls in Encode. Time is carried in now_us_ from one
 * Encode to the next, which makes a sequence of calls one continuous stream.
 */
#include "realtime/qos/control/overuse_frame_detector.h"

#include <gtest/gtest.h>

namespace rtqos {
namespace {

constexpr int32_t kVga = 640 * 480;
constexpr int32_t kInitialUsage = 64;

class OveruseFrameDetectorTest : public testing::Test,
                                 public CpuOveruseMetricsObserver,
                                 public EncodeTimingObserver {
 protected:
  void OnEncodeTiming(int64_t capture_time_ms, int32_t encode_ms) override {
    timed_capture_ms_ = capture_time_ms;
    timed_encode_ms_ = encode_ms;
  }
  void OnEncodeMetrics(int32_t encode_ms, int32_t usage_percent) override {
    ++measurements_;
    encode_ms_ = encode_ms;
    usage_ = usage_percent;
  }

  void Encode(int frames, int interval_ms, int encode_ms, int32_t pixels = kVga) {
    for (int i = 0; i < frames; ++i, now_us_ += interval_ms * 1'000) {
      // The shared stamp ties the sending to its capture, and encode_ms is the distance between
      // the two.
      detector_.FrameCaptured(pixels, ++timestamp_, now_us_);
      detector_.FrameSent(timestamp_, now_us_ + encode_ms * 1'000, -1);
    }
  }

  OveruseFrameDetector detector_{{}, *this, nullptr, this};
  int64_t timed_capture_ms_ = -1;
  int32_t timed_encode_ms_ = -1;
  int64_t now_us_ = 1'000'000'000;
  uint32_t timestamp_ = 0;
  int measurements_ = 0;
  int32_t encode_ms_ = 0;
  int32_t usage_ = 0;
};

TEST_F(OveruseFrameDetectorTest, SettlesAtTheEncodersShareOfTheInterval) {
  // The last of these frames is captured 957 ms after the first, just short of the second after
  // which a frame is measured.
  Encode(30, 33, 10);
  EXPECT_EQ(measurements_, 0) << "no frame is a second old yet";
  EXPECT_EQ(timed_encode_ms_, -1);
  Encode(120, 33, 10);
  EXPECT_EQ(timed_encode_ms_, 10);
  EXPECT_EQ(timed_capture_ms_, 0) << "the first frames' stamps are below a thousand";
  EXPECT_EQ(usage_, kInitialUsage);
  // The load moves slowly from its initial value, hence the many frames: 10 ms of every 33 is 30%.
  Encode(3'000, 33, 10);
  EXPECT_EQ(usage_, 30);
  EXPECT_EQ(encode_ms_, 10);
}

TEST_F(OveruseFrameDetectorTest, ASlowSourceCountsAsIdleOnlyIfItIsMeantToBeSlow) {
  Encode(2'000, 100, 20);
  // Encoding takes 20 of 100 ms, but the long interval is not counted in full until the target
  // rate says it is intended.
  EXPECT_EQ(usage_, 45);
  detector_.OnTargetFramerateUpdated(10);
  Encode(1, 100, 20);
  EXPECT_EQ(usage_, 20);
}

TEST_F(OveruseFrameDetectorTest, StartsAgainAfterANewSizeOrAPause) {
  Encode(3'000, 33, 10, 4 * kVga);
  // Forty frames last 1.3 seconds: long enough for measurements to arrive, too short to move the
  // load away from its initial value.
  Encode(40, 33, 10);
  EXPECT_EQ(usage_, kInitialUsage);

  Encode(3'000, 33, 10);
  now_us_ += 1'500'000;
  Encode(40, 33, 10);
  EXPECT_EQ(usage_, kInitialUsage);
}

TEST_F(OveruseFrameDetectorTest, PassesOverAFrameThatWasNeverSent) {
  detector_.FrameCaptured(kVga, ++timestamp_, now_us_ - 100'000);
  // The eleventh capture comes a second after the first of these, which yields the one
  // measurement. The unsent frame is older still, yet it neither counts nor holds up those behind
  // it.
  Encode(11, 100, 10);
  EXPECT_EQ(measurements_, 1);
}

}  // namespace
}  // namespace rtqos
